#!/usr/bin/env node
// Writes the seed corpus of the OPC UA message fuzzer (tests/opcua/fuzz/corpus)
// with node-opcua's encoder, an implementation independent of ours: one
// server message of each kind this client receives. Files named ok-* must
// decode cleanly (the corpus replay test checks that).
//
//   NODE_PATH=<dir with node-opcua in node_modules> node tools/opcua/make_fuzz_seeds.js
const fs = require("fs");
const path = require("path");
const { BinaryStream } = require("node-opcua-binary-stream");
const bt = require("node-opcua-basic-types");
const { Variant, DataType, VariantArrayType } = require("node-opcua-variant");
const { DataValue } = require("node-opcua-data-value");
const { coerceNodeId } = require("node-opcua-nodeid");
const { StatusCodes } = require("node-opcua-status-code");
const { LocalizedText } = require("node-opcua-data-model");
const { ExtensionObject } = require("node-opcua-extension-object");
const types = require("node-opcua-types");
const sc = require("node-opcua-service-secure-channel");

const out = path.join(__dirname, "..", "..", "tests", "opcua", "fuzz", "corpus");
const when = new Date(Date.UTC(2024, 4, 14, 10, 0, 0));

function body(obj) {
  const s = new BinaryStream(obj.binaryStoreSize() + 64);
  bt.encodeNodeId(obj.schema.encodingDefaultBinary, s);
  obj.encode(s);
  return s.buffer.subarray(0, s.length);
}

function frame(type, chunk, securityHeader, requestId, payload) {
  const head = Buffer.alloc(8);
  head.write(type + chunk, 0, "ascii");
  const seq = Buffer.alloc(8);
  seq.writeUInt32LE(51, 0);
  seq.writeUInt32LE(requestId, 4);
  const rest = Buffer.concat([securityHeader, seq, payload]);
  head.writeUInt32LE(8 + rest.length, 4);
  return Buffer.concat([head, rest]);
}

function msg(payload, chunk = "F", requestId = 7) {
  const h = Buffer.alloc(8);
  h.writeUInt32LE(77, 0);  // channel id
  h.writeUInt32LE(1, 4);   // token id
  return frame("MSG", chunk, h, requestId, payload);
}

function opn(payload) {
  const s = new BinaryStream(128);
  s.writeUInt32(77);
  bt.encodeString("http://opcfoundation.org/UA/SecurityPolicy#None", s);
  bt.encodeByteString(null, s);
  bt.encodeByteString(null, s);
  return frame("OPN", "F", s.buffer.subarray(0, s.length), 1, payload);
}

function uacp(type, fields) {
  const s = new BinaryStream(256);
  fields(s);
  const b = s.buffer.subarray(0, s.length);
  const head = Buffer.alloc(8);
  head.write(type + "F", 0, "ascii");
  head.writeUInt32LE(8 + b.length, 4);
  return Buffer.concat([head, b]);
}

const header = (result = StatusCodes.Good) =>
  new types.ResponseHeader({ timestamp: when, requestHandle: 7, serviceResult: result });

const dv = (dataType, value, extra = {}) =>
  new DataValue({ value: new Variant({ dataType, value, ...extra }), sourceTimestamp: when, serverTimestamp: when });

const seeds = {
  "ok-ack": uacp("ACK", s => { [0, 65536, 65536, 16777216, 0].forEach(v => s.writeUInt32(v)); }),
  "ok-err": uacp("ERR", s => { s.writeUInt32(StatusCodes.BadTcpEndpointUrlInvalid.value); bt.encodeString("unknown endpoint", s); }),
  "ok-open-response": opn(body(new sc.OpenSecureChannelResponse({
    responseHeader: header(), securityToken: { channelId: 77, tokenId: 1, createdAt: when, revisedLifetime: 600000 },
    serverNonce: null }))),
  "ok-service-fault": msg(body(new types.ServiceFault({ responseHeader: header(StatusCodes.BadSessionIdInvalid) }))),
  "ok-read-response": msg(body(new types.ReadResponse({ responseHeader: header(), results: [
    dv(DataType.UInt16, 10), dv(DataType.Int16, 42), dv(DataType.Int32, 1250), dv(DataType.String, "Silo 1"),
    new DataValue({ statusCode: StatusCodes.BadNodeIdUnknown }),
    dv(DataType.Double, [1.5, -2], { arrayType: VariantArrayType.Array }),
    dv(DataType.DateTime, when), dv(DataType.LocalizedText, new LocalizedText({ locale: "de", text: "Gülle" })),
  ] }))),
  "ok-write-response": msg(body(new types.WriteResponse({ responseHeader: header(), results: [StatusCodes.BadNotWritable] }))),
  "ok-create-session-response": msg(body(new types.CreateSessionResponse({ responseHeader: header(),
    sessionId: coerceNodeId("ns=1;i=1001"), authenticationToken: coerceNodeId("ns=1;b=AQIDBAUGBwg="),
    revisedSessionTimeout: 1200000, serverNonce: Buffer.alloc(32, 7), maxRequestMessageSize: 0,
    serverEndpoints: [new types.EndpointDescription({ endpointUrl: "opc.tcp://127.0.0.1:4840",
      server: new types.ApplicationDescription({ applicationUri: "urn:plc", applicationName: new LocalizedText({ text: "PLC" }), applicationType: 0 }),
      securityMode: 1, securityPolicyUri: "http://opcfoundation.org/UA/SecurityPolicy#None",
      userIdentityTokens: [new types.UserTokenPolicy({ policyId: "anonymous", tokenType: 0 })] })] }))),
  "ok-activate-session-response": msg(body(new types.ActivateSessionResponse({ responseHeader: header(), serverNonce: Buffer.alloc(32, 9), results: [] }))),
  "ok-close-session-response": msg(body(new types.CloseSessionResponse({ responseHeader: header() }))),
  "ok-create-subscription-response": msg(body(new types.CreateSubscriptionResponse({ responseHeader: header(),
    subscriptionId: 5, revisedPublishingInterval: 1000, revisedLifetimeCount: 60, revisedMaxKeepAliveCount: 10 }))),
  "ok-create-monitored-items-response": msg(body(new types.CreateMonitoredItemsResponse({ responseHeader: header(),
    results: [new types.MonitoredItemCreateResult({ statusCode: StatusCodes.Good, monitoredItemId: 9, revisedSamplingInterval: 250, revisedQueueSize: 1 })] }))),
  "ok-publish-response": msg(body(new types.PublishResponse({ responseHeader: header(), subscriptionId: 5,
    availableSequenceNumbers: [3], moreNotifications: false,
    notificationMessage: new types.NotificationMessage({ sequenceNumber: 3, publishTime: when, notificationData: [
      new types.DataChangeNotification({ monitoredItems: [new types.MonitoredItemNotification({ clientHandle: 101, value: dv(DataType.UInt16, 10) })] }),
      new types.StatusChangeNotification({ status: StatusCodes.BadTimeout }),
    ] }), results: [StatusCodes.Good] }))),
  "ok-republish-response": msg(body(new types.RepublishResponse({ responseHeader: header(),
    notificationMessage: new types.NotificationMessage({ sequenceNumber: 2, publishTime: when, notificationData: [] }) }))),
  "ok-transfer-subscriptions-response": msg(body(new types.TransferSubscriptionsResponse({ responseHeader: header(),
    results: [new types.TransferResult({ statusCode: StatusCodes.Good, availableSequenceNumbers: [1, 2] })] }))),
  "ok-delete-subscriptions-response": msg(body(new types.DeleteSubscriptionsResponse({ responseHeader: header(), results: [StatusCodes.Good] }))),
  "ok-get-endpoints-response": msg(body(new types.GetEndpointsResponse({ responseHeader: header(), endpoints: [
    new types.EndpointDescription({ endpointUrl: "opc.tcp://127.0.0.1:4840", serverCertificate: Buffer.alloc(64, 1),
      server: new types.ApplicationDescription({ applicationUri: "urn:plc", productUri: "urn:plc:product",
        applicationName: new LocalizedText({ locale: "en", text: "PLC" }), applicationType: 0, discoveryUrls: ["opc.tcp://127.0.0.1:4840"] }),
      securityMode: 3, securityPolicyUri: "http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256", securityLevel: 3,
      transportProfileUri: "http://opcfoundation.org/UA-Profile/Transport/uatcp-uasc-uabinary",
      userIdentityTokens: [new types.UserTokenPolicy({ policyId: "username_basic256Sha256", tokenType: 1,
        securityPolicyUri: "http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256" })] })] }))),
};
// A response in two chunks, and an abort.
const readBody = body(new types.ReadResponse({ responseHeader: header(), results: [dv(DataType.Int16, 3)] }));
seeds["two-chunks-first"] = msg(readBody.subarray(0, 20), "C");
const abort = new BinaryStream(64);
abort.writeUInt32(StatusCodes.BadResponseTooLarge.value);
bt.encodeString("too large", abort);
seeds["abort-chunk"] = msg(abort.buffer.subarray(0, abort.length), "A");

fs.mkdirSync(out, { recursive: true });
for (const [name, bytes] of Object.entries(seeds)) fs.writeFileSync(path.join(out, name), bytes);
console.log(`${Object.keys(seeds).length} seeds in ${out}`);
