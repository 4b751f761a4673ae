#include "kovra/kvsock/client/connect.h"

#include "kovra/kvsock/endpoint/realsock.h"
#include "kovra/kvstatic/PackedString.h"
#include "qx/kel/SerializeToBuffer.h"

namespace connectpacket {

namespace {

using qx::kel::FromLittleEndian;
using qx::kel::StoreLittleEndian;

}  // namespace

void StartRequest(qx::kel::AutoBuffer& request, bool extended, uint16_t attemptId, uint32_t socketId,
                  uint32_t streamId, bool newConnection) {
  uint8_t bytes[k_REQUEST_FIXED_SIZE] = {};
  bytes[0] = KovraPacket::k_CONNECT_REQUEST;
  bytes[1] = extended ? k_FLAG_EXTENDED : 0;
  StoreLittleEndian<uint16_t>(bytes + 2, attemptId);
  StoreLittleEndian<uint32_t>(bytes + 4, socketId);
  StoreLittleEndian<uint32_t>(bytes + 8, streamId);
  bytes[12] = newConnection ? 1 : 0;
  StoreLittleEndian<uint16_t>(bytes + 13, 0);
  request.clear();
  request.append(bytes, sizeof bytes);
}

void SetIdentityCount(qx::kel::AutoBuffer& request, uint16_t count) {
  uint8_t bytes[2];
  StoreLittleEndian<uint16_t>(bytes, count);
  request.writeAt(13, bytes, 2);
}

void AppendExtendedPart(qx::kel::AutoBuffer& request, char16_t const* serviceName, char16_t const* serviceType,
                        uint16_t const* versions, uint16_t versionCount, char16_t const* vendor) {
  PackedString(serviceName).AppendTo(request);
  PackedString(serviceType).AppendTo(request);
  uint8_t bytes[2];
  StoreLittleEndian<uint16_t>(bytes, versionCount);
  request.append(bytes, 2);
  for (uint16_t i = 0; i < versionCount; ++i) {
    StoreLittleEndian<uint16_t>(bytes, versions[i]);
    request.append(bytes, 2);
  }
  PackedString(vendor).AppendTo(request);
}

void AppendLogonData(qx::kel::AutoBuffer& request, qx::kel::AutoBuffer const& logonBlock) {
  uint8_t flags = static_cast<uint8_t>(request.data()[1] | k_FLAG_LOGON);
  request.writeAt(1, &flags, 1);
  uint8_t one[2];
  StoreLittleEndian<uint16_t>(one, 1);
  request.append(one, 2);
  if (logonBlock.size() != 0) request.append(logonBlock.data(), logonBlock.size());
}

bool ParseReply(uint8_t const* bytes, uint32_t length, Reply& reply) {
  if (bytes == nullptr || length < k_REPLY_SIZE || bytes[0] != KovraPacket::k_CONNECT_REPLY) return false;
  bool const extended = (bytes[1] & k_FLAG_EXTENDED) != 0;
  if (extended && length < k_EXTENDED_REPLY_SIZE) return false;
  reply.flags = bytes[1];
  reply.attemptId = FromLittleEndian<uint16_t>(bytes + 2);
  reply.serverSocketId = FromLittleEndian<uint32_t>(bytes + 4);
  reply.serverStreamId = FromLittleEndian<uint32_t>(bytes + 8);
  reply.version = extended ? FromLittleEndian<uint16_t>(bytes + 12) : k_PLAIN_VERSION;
  return true;
}

bool ParseErrorReply(uint8_t const* bytes, uint32_t length, ErrorReply& reply) {
  if (bytes == nullptr || length < k_ERROR_REPLY_SIZE || bytes[0] != KovraPacket::k_ERROR_REPLY) return false;
  reply.flags = bytes[1];
  reply.attemptId = FromLittleEndian<uint16_t>(bytes + 2);
  reply.code = static_cast<int32_t>(FromLittleEndian<uint32_t>(bytes + 4));
  return true;
}

}  // namespace connectpacket
