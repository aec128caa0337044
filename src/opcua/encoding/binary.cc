#include "opcua/encoding/binary.h"

#include <bit>
#include <cstring>
#include <limits>

#include "common/strings.h"
#include "opcua/encoding/status_code.h"

namespace fl::opcua {

static_assert(std::endian::native == std::endian::little, "the wire format is little-endian");

namespace {

constexpr int64_t kUnixEpochTicks = 116444736000000000;  // 1970-01-01 in ticks since 1601

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string Guid::ToString() const {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  auto put = [&](uint64_t v, int digits) {
    for (int i = digits - 1; i >= 0; --i) out.push_back(kHex[(v >> (4 * i)) & 0xF]);
  };
  put(data1, 8);
  out.push_back('-');
  put(data2, 4);
  out.push_back('-');
  put(data3, 4);
  out.push_back('-');
  for (int i = 0; i < 8; ++i) {
    if (i == 2) out.push_back('-');
    put(data4[i], 2);
  }
  return out;
}

Result<Guid> Guid::Parse(std::string_view text) {
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
  if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' ||
      text[23] != '-') {
    return Error(StrCat("invalid guid \"", text, "\""));
  }
  std::string hex;
  for (char c : text) {
    if (c == '-') continue;
    if (HexDigit(c) < 0) return Error(StrCat("invalid guid \"", text, "\""));
    hex.push_back(c);
  }
  auto field = [&](size_t from, size_t digits) {
    uint64_t v = 0;
    for (size_t i = from; i < from + digits; ++i) v = (v << 4) | HexDigit(hex[i]);
    return v;
  };
  Guid g;
  g.data1 = static_cast<uint32_t>(field(0, 8));
  g.data2 = static_cast<uint16_t>(field(8, 4));
  g.data3 = static_cast<uint16_t>(field(12, 4));
  for (size_t i = 0; i < 8; ++i) g.data4[i] = static_cast<uint8_t>(field(16 + 2 * i, 2));
  return g;
}

DateTime DateTime::Now() { return FromSystemTime(std::chrono::system_clock::now()); }

DateTime DateTime::FromSystemTime(std::chrono::system_clock::time_point t) {
  auto ticks = std::chrono::duration_cast<std::chrono::duration<int64_t, std::ratio<1, 10000000>>>(
      t.time_since_epoch());
  return DateTime{ticks.count() + kUnixEpochTicks};
}

std::chrono::system_clock::time_point DateTime::ToSystemTime() const {
  // Clamped so that a time from the wire can never overflow the clock's
  // nanosecond count (about ±292 years around 1970).
  constexpr int64_t kLimit = std::numeric_limits<int64_t>::max() / 100 - 1;
  int64_t since = ticks < kUnixEpochTicks - kLimit   ? -kLimit
                  : ticks > kUnixEpochTicks + kLimit ? kLimit
                                                     : ticks - kUnixEpochTicks;
  auto since_unix = std::chrono::duration<int64_t, std::ratio<1, 10000000>>(since);
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(since_unix));
}

// --- BinaryWriter ---

void BinaryWriter::WriteUInt16(uint16_t v) {
  char b[2];
  std::memcpy(b, &v, 2);
  out_.append(b, 2);
}

void BinaryWriter::WriteUInt32(uint32_t v) {
  char b[4];
  std::memcpy(b, &v, 4);
  out_.append(b, 4);
}

void BinaryWriter::WriteUInt64(uint64_t v) {
  char b[8];
  std::memcpy(b, &v, 8);
  out_.append(b, 8);
}

void BinaryWriter::WriteFloat(float v) { WriteUInt32(std::bit_cast<uint32_t>(v)); }

void BinaryWriter::WriteDouble(double v) { WriteUInt64(std::bit_cast<uint64_t>(v)); }

void BinaryWriter::WriteString(std::string_view v) {
  if (v.empty()) {
    WriteInt32(-1);
    return;
  }
  WriteInt32(static_cast<int32_t>(v.size()));
  out_.append(v);
}

void BinaryWriter::WriteGuid(const Guid& v) {
  WriteUInt32(v.data1);
  WriteUInt16(v.data2);
  WriteUInt16(v.data3);
  out_.append(reinterpret_cast<const char*>(v.data4.data()), v.data4.size());
}

void BinaryWriter::PatchUInt32(size_t pos, uint32_t v) { std::memcpy(out_.data() + pos, &v, 4); }

// --- BinaryReader ---

Status BinaryReader::Need(size_t n, const char* what) {
  if (remaining() < n) {
    return DecodingError(StrCat("truncated ", what, " at offset ", pos_, ": need ", n, " bytes, ",
                                remaining(), " left"));
  }
  return OkStatus();
}

template <typename T>
Result<T> BinaryReader::ReadLittleEndian(const char* what) {
  FL_RETURN_IF_ERROR(Need(sizeof(T), what));
  T v;
  std::memcpy(&v, data_.data() + pos_, sizeof(T));
  pos_ += sizeof(T);
  return v;
}

Result<bool> BinaryReader::ReadBoolean() {
  FL_ASSIGN_OR_RETURN(uint8_t b, ReadLittleEndian<uint8_t>("Boolean"));
  return b != 0;
}
Result<int8_t> BinaryReader::ReadSByte() { return ReadLittleEndian<int8_t>("SByte"); }
Result<uint8_t> BinaryReader::ReadByte() { return ReadLittleEndian<uint8_t>("Byte"); }
Result<int16_t> BinaryReader::ReadInt16() { return ReadLittleEndian<int16_t>("Int16"); }
Result<uint16_t> BinaryReader::ReadUInt16() { return ReadLittleEndian<uint16_t>("UInt16"); }
Result<int32_t> BinaryReader::ReadInt32() { return ReadLittleEndian<int32_t>("Int32"); }
Result<uint32_t> BinaryReader::ReadUInt32() { return ReadLittleEndian<uint32_t>("UInt32"); }
Result<int64_t> BinaryReader::ReadInt64() { return ReadLittleEndian<int64_t>("Int64"); }
Result<uint64_t> BinaryReader::ReadUInt64() { return ReadLittleEndian<uint64_t>("UInt64"); }
Result<float> BinaryReader::ReadFloat() { return ReadLittleEndian<float>("Float"); }
Result<double> BinaryReader::ReadDouble() { return ReadLittleEndian<double>("Double"); }

Result<std::string> BinaryReader::ReadString() {
  size_t at = pos_;
  FL_ASSIGN_OR_RETURN(int32_t n, ReadLittleEndian<int32_t>("String length"));
  if (n == -1) return std::string();
  if (n < 0) {
    return ErrorWithCode(kBadDecodingError,
                         StrCat("negative String length ", n, " at offset ", at));
  }
  if (static_cast<uint32_t>(n) > limits_.max_string_length) {
    return ErrorWithCode(kBadEncodingLimitsExceeded,
                         StrCat("String length ", n, " at offset ", at, " exceeds the limit of ",
                                limits_.max_string_length));
  }
  FL_ASSIGN_OR_RETURN(std::string_view bytes, ReadRaw(static_cast<size_t>(n)));
  return std::string(bytes);
}

Result<DateTime> BinaryReader::ReadDateTime() {
  FL_ASSIGN_OR_RETURN(int64_t ticks, ReadLittleEndian<int64_t>("DateTime"));
  return DateTime{ticks};
}

Result<Guid> BinaryReader::ReadGuid() {
  FL_RETURN_IF_ERROR(Need(16, "Guid"));
  Guid g;
  g.data1 = *ReadUInt32();
  g.data2 = *ReadUInt16();
  g.data3 = *ReadUInt16();
  std::memcpy(g.data4.data(), data_.data() + pos_, 8);
  pos_ += 8;
  return g;
}

Result<std::string_view> BinaryReader::ReadRaw(size_t n) {
  FL_RETURN_IF_ERROR(Need(n, "bytes"));
  std::string_view v = data_.substr(pos_, n);
  pos_ += n;
  return v;
}

Result<size_t> BinaryReader::ReadArrayLength() {
  size_t at = pos_;
  FL_ASSIGN_OR_RETURN(int32_t n, ReadLittleEndian<int32_t>("array length"));
  if (n == -1) return size_t{0};
  if (n < 0) {
    return DecodingError(StrCat("negative array length ", n, " at offset ", at));
  }
  if (static_cast<uint32_t>(n) > limits_.max_array_length) {
    return ErrorWithCode(kBadEncodingLimitsExceeded,
                         StrCat("array length ", n, " at offset ", at, " exceeds the limit of ",
                                limits_.max_array_length));
  }
  if (static_cast<size_t>(n) > remaining()) {
    return DecodingError(
        StrCat("array length ", n, " at offset ", at, " exceeds the ", remaining(), " bytes left"));
  }
  elements_ += static_cast<uint64_t>(n);
  if (elements_ > limits_.max_array_elements_total) {
    return ErrorWithCode(
        kBadEncodingLimitsExceeded,
        StrCat("more than ", limits_.max_array_elements_total, " array elements in one message"));
  }
  return static_cast<size_t>(n);
}

Status BinaryReader::EnterNested() {
  if (depth_ >= limits_.max_depth) {
    return ErrorWithCode(kBadEncodingLimitsExceeded,
                         StrCat("nesting deeper than ", limits_.max_depth, " at offset ", pos_));
  }
  ++depth_;
  return OkStatus();
}

// --- primitive Decode overloads ---

namespace {
template <typename T>
Status Assign(Result<T> r, T* out) {
  if (!r.ok()) return r.error();
  *out = std::move(r).value();
  return OkStatus();
}
}  // namespace

Status Decode(BinaryReader& r, bool* v) { return Assign(r.ReadBoolean(), v); }
Status Decode(BinaryReader& r, uint8_t* v) { return Assign(r.ReadByte(), v); }
Status Decode(BinaryReader& r, int8_t* v) { return Assign(r.ReadSByte(), v); }
Status Decode(BinaryReader& r, int16_t* v) { return Assign(r.ReadInt16(), v); }
Status Decode(BinaryReader& r, uint16_t* v) { return Assign(r.ReadUInt16(), v); }
Status Decode(BinaryReader& r, int32_t* v) { return Assign(r.ReadInt32(), v); }
Status Decode(BinaryReader& r, uint32_t* v) { return Assign(r.ReadUInt32(), v); }
Status Decode(BinaryReader& r, int64_t* v) { return Assign(r.ReadInt64(), v); }
Status Decode(BinaryReader& r, uint64_t* v) { return Assign(r.ReadUInt64(), v); }
Status Decode(BinaryReader& r, float* v) { return Assign(r.ReadFloat(), v); }
Status Decode(BinaryReader& r, double* v) { return Assign(r.ReadDouble(), v); }
Status Decode(BinaryReader& r, std::string* v) { return Assign(r.ReadString(), v); }
Status Decode(BinaryReader& r, DateTime* v) { return Assign(r.ReadDateTime(), v); }
Status Decode(BinaryReader& r, Guid* v) { return Assign(r.ReadGuid(), v); }

}  // namespace fl::opcua
