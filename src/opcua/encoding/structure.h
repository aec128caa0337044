// Structures described by their member list. A structure whose binary form is
// its members one after another, in order (OPC 10000-6 §5.2.6), names them once
// in `kMembers`, a tuple of pointers to its data members in wire order:
//
//   struct ReadValueId {
//     NodeId node_id;
//     ...
//     static constexpr auto kMembers = std::tuple(&ReadValueId::node_id, ...);
//   };
//
// and Encode/Decode below do the rest. A member is coded by its C++ type:
// std::vector as an array (EncodeArray/DecodeArray, which charge the reader's
// element budget), an enumeration as its 32-bit value (OPC 10000-6 §5.2.4),
// anything else by its own Encode/Decode overload (std::string is a String or
// a ByteString alike). A member left out of the list is silently not coded;
// the golden byte tests are what catch that.
//
// Decoding an enumeration keeps the value as it comes: an unknown value is
// not one the client acts on, so it is no reason to drop the whole message.
// A structure that must refuse some values decodes with DecodeMembers and
// checks them after.
#ifndef FEEDING_LOGGER_OPCUA_ENCODING_STRUCTURE_H_
#define FEEDING_LOGGER_OPCUA_ENCODING_STRUCTURE_H_

#include <cstdint>
#include <tuple>
#include <type_traits>
#include <vector>

#include "common/error.h"
#include "opcua/encoding/binary.h"

namespace fl::opcua {

template <typename T>
concept DescribedStructure = requires {
  std::tuple_size<decltype(T::kMembers)>::value;
};

template <typename T>
inline constexpr bool kIsVector = false;
template <typename T>
inline constexpr bool kIsVector<std::vector<T>> = true;

template <typename M>
void EncodeMember(BinaryWriter& w, const M& v) {
  if constexpr (kIsVector<M>) {
    EncodeArray(w, v);
  } else if constexpr (std::is_enum_v<M>) {
    w.WriteUInt32(static_cast<uint32_t>(v));
  } else {
    Encode(w, v);
  }
}

template <typename M>
Status DecodeMember(BinaryReader& r, M* v) {
  if constexpr (kIsVector<M>) {
    return DecodeArray(r, v);
  } else if constexpr (std::is_enum_v<M>) {
    FL_ASSIGN_OR_RETURN(uint32_t raw, r.ReadUInt32());
    *v = static_cast<M>(raw);
    return OkStatus();
  } else {
    return Decode(r, v);
  }
}

template <DescribedStructure T>
void Encode(BinaryWriter& w, const T& v) {
  std::apply([&](auto... member) { (EncodeMember(w, v.*member), ...); }, T::kMembers);
}

// Decodes the members in order and stops at the first error, leaving the
// members after it as they were.
template <DescribedStructure T>
Status DecodeMembers(BinaryReader& r, T* v) {
  Status status;
  std::apply([&](auto... member) { (... && (status = DecodeMember(r, &(v->*member))).ok()); },
             T::kMembers);
  return status;
}

template <DescribedStructure T>
Status Decode(BinaryReader& r, T* v) {
  return DecodeMembers(r, v);
}

}  // namespace fl::opcua

#endif  // FEEDING_LOGGER_OPCUA_ENCODING_STRUCTURE_H_
