// Accepting connect requests: parsing, the vendor check, the choice of version, the peer's
// stream, the publisher's decision and the answer (connect reply, error reply or disconnect).
// Everything here runs on the manager's endpoint's "ProcessPackets" thread under its receiver
// lock, one request at a time.

#include <memory>

#include "kovra/kvsock/IKovraPublisher.h"
#include "kovra/kvsock/client/connect.h"
#include "kovra/kvsock/server/KovraAd.h"
#include "kovra/kvsock/server/ServerSocket.h"
#include "kovra/kvsock/server/adsmgr.h"
#include "kovra/kvsock/server/adsmgr_identity.h"
#include "kovra/kvsock/stream/distributor.h"
#include "kovra/kvstatic/PackedString.h"
#include "kovra/kvstatic/adsmap.h"
#include "qx/kel/ResultCodes.h"
#include "qx/kel/SerializeToBuffer.h"

namespace {

using qx::kel::FromLittleEndian;
using qx::kel::StoreLittleEndian;

using connectpacket::k_FLAG_EXTENDED;

// Outcome of reading one packed string where it lies in the request.
enum class Packed { ok, invalid, runsPast };

Packed ReadPacked(uint8_t const* packet, uint32_t length, uint32_t& cursor, KovraAdsManager::Key& text) {
  if (cursor >= length) return Packed::runsPast;
  uint8_t const* p = packet + cursor;
  uint32_t const available = length - cursor;
  if (!PackedString::IsValid(p, available)) return Packed::invalid;
  if (PackedString::HeaderSize(p, available) == 0) return Packed::runsPast;
  if (PackedString::ByteLength(p, available) == 0) return Packed::invalid;
  uint32_t const size = PackedString::EncodedSizeOf(p, available);
  if (size == 0) return Packed::runsPast;
  std::unique_ptr<char16_t[]> chars(PackedString::ToWide(p, available));
  if (!chars || chars[0] == 0) return Packed::invalid;
  text = KovraAdsManager::Key(chars.get());
  cursor += size;
  return Packed::ok;
}

}  // namespace

void KovraAdsManager::ProcessPacket(sockaddr_in sender, KovraPacket& packet, int length) {
  if (length <= 0 || length > static_cast<int>(KovraPacket::k_MAX_SIZE)) return;
  if (packet.type() != KovraPacket::k_CONNECT_REQUEST) return;
  // A requester that asks again is preferred, during a flood, to one-shot forged sources.
  endpoint_->NoteStrangerRequest(sender);
  HandleConnectRequest(sender, packet, static_cast<uint32_t>(length), (packet.bytes[1] & k_FLAG_EXTENDED) != 0);
}

void KovraAdsManager::HandleConnectRequest(sockaddr_in const& sender, KovraPacket& packet, uint32_t length,
                                           bool extended) {
  ParsedRequest request;
  if (!ParseConnectRequest(sender, packet, length, extended, request)) return;
  // Sent before its stream's disconnect and handled after it: nobody waits for the answer.
  if (endpoint_->PeerStreamGone(sender, request.streamId)) return;
  if (request.newConnection != 0 && HoldRestartClaim(sender, packet, length, request.streamId)) return;
  bool created = false;
  Distributor* stream =
      FindOrCreatePeerStream(sender, request.streamId, request.newConnection != 0, request.version, created);
  if (stream == nullptr) return;
  // The request's bytes pay for what the stream sends a peer that has not shown it receives.
  stream->NoteReceived(length);
  bool accepted = false;
  try {
    accepted = AcceptConnection(sender, packet, length, stream, request, created);
  } catch (...) {
    if (created) DiscardPeerStream(stream);
    stream->Release();
    throw;
  }
  // A refused request, or one for no service here, leaves no stream behind.
  if (created && !accepted) DiscardPeerStream(stream);
  stream->Release();
}

void KovraAdsManager::DiscardPeerStream(Distributor* stream) {
  // Nothing to tell the requester: it has had its answer.
  stream->SetPeerStreamId(0);
  endpoint_->NotifyConnectionLost(stream, E_FAIL);
}

bool KovraAdsManager::ParseConnectRequest(sockaddr_in const& sender, KovraPacket& packet, uint32_t length,
                                          bool extended, ParsedRequest& request) {
  uint8_t const* const bytes = packet.bytes;
  // Nothing is read beyond the received length: a field that would run past it marks the request
  // short, reading stops there, and the request is refused as too short once the vendor has been
  // checked.
  bool shortRequest = length < connectpacket::k_REQUEST_FIXED_SIZE;
  request.flags = bytes[1];
  if (!shortRequest) {
    request.socketId = FromLittleEndian<uint32_t>(bytes + 4);
    request.streamId = FromLittleEndian<uint32_t>(bytes + 8);
    request.newConnection = bytes[12];
    request.n = FromLittleEndian<uint16_t>(bytes + 13);
  }
  uint32_t end = connectpacket::k_REQUEST_FIXED_SIZE + connectpacket::k_IDENTITY_SIZE * static_cast<uint32_t>(request.n);
  if (end > length) shortRequest = true;

  Key vendor(u"QX");
  uint32_t versionCount = 0;
  uint32_t versionsAt = 0;
  if (extended && !shortRequest) {
    Key name;
    Key type;
    Packed read = ReadPacked(bytes, length, end, name);
    if (read == Packed::ok) read = ReadPacked(bytes, length, end, type);
    if (read == Packed::invalid) {
      SendConnectError(sender, packet, E_FAIL);
      return false;
    }
    if (read == Packed::runsPast) shortRequest = true;
    if (!shortRequest) {
      if (length - end < 2) {
        shortRequest = true;
      } else {
        versionCount = FromLittleEndian<uint16_t>(bytes + end);
        end += 2;
        versionsAt = end;
        if (length - end < 2 * versionCount) {
          shortRequest = true;
        } else {
          end += 2 * versionCount;
        }
      }
    }
    if (!shortRequest) {
      request.serviceKey = AdsMap::MakeKey(name, type);
      if (end < length) {
        Packed tag = ReadPacked(bytes, length, end, vendor);
        if (tag == Packed::invalid) {
          SendConnectError(sender, packet, E_FAIL);
          return false;
        }
        if (tag == Packed::runsPast) shortRequest = true;
      }
    }
  }

  if (!AllowsVendor(vendor)) {
    SendConnectError(sender, packet, E_FAIL);
    return false;
  }
  if (shortRequest) {
    SendConnectError(sender, packet, qx::kel::KV_E_BAD_PACKET);
    return false;
  }
  request.parsedEnd = end;

  if (!extended) {
    request.version = connectpacket::k_PLAIN_VERSION;
    return true;
  }
  uint16_t offered[KovraPacket::k_MAX_SIZE / 2];
  for (uint32_t i = 0; i < versionCount; ++i) offered[i] = FromLittleEndian<uint16_t>(bytes + versionsAt + 2 * i);
  request.version = NegotiateVersion(versionCount, offered);
  if (request.version == 0) {
    // Nothing in common: no stream is made for a peer this side cannot speak with.
    SendConnectError(sender, packet, E_FAIL);
    return false;
  }
  return true;
}

uint16_t KovraAdsManager::NegotiateVersion(uint32_t count, uint16_t const* versions) {
  uint32_t theirs = count;
  uint32_t ours = connectpacket::k_VERSION_COUNT;
  while (theirs > 0 && ours > 0) {
    uint16_t const a = versions[theirs - 1];
    uint16_t const b = connectpacket::k_VERSIONS[ours - 1];
    if (a == b) return a;
    if (a > b) {
      --theirs;
    } else {
      --ours;
    }
  }
  return 0;
}

bool KovraAdsManager::HoldRestartClaim(sockaddr_in const& sender, KovraPacket const& packet, uint32_t length,
                                       uint32_t requesterStreamId) {
  Distributor* stream = endpoint_->FindDistributor(sender.sin_addr.s_addr, sender.sin_port);
  if (stream == nullptr) return false;
  uint32_t const peer = stream->PeerStreamId();
  bool claim = peer != 0 && peer != requesterStreamId;
  if (claim) {
    // A new stream id from the address and port of a live stream: the requester says it has
    // restarted, which anyone who knows them can say. The request waits while the peer is
    // probed on its stream, and comes back here when the stream has gone (unanswered probe,
    // the peer's own disconnect). A stream that has gone already holds nothing.
    claim = stream->ProbeBeforeRestart(packet.bytes, length);
    if (claim) endpoint_->RetryPassSoon();
  }
  stream->Release();
  return claim;
}

Distributor* KovraAdsManager::FindOrCreatePeerStream(sockaddr_in const& sender, uint32_t requesterStreamId,
                                                     bool newConnection, uint16_t version, bool& created) {
  created = false;
  uint32_t const address = sender.sin_addr.s_addr;
  uint16_t const port = sender.sin_port;
  Distributor* stream = endpoint_->FindDistributor(address, port);
  if (stream != nullptr) {
    if (stream->PeerStreamId() == requesterStreamId) return stream;
    if (newConnection) {
      // The requester has restarted: its old stream and every socket on it are gone.
      endpoint_->NotifyConnectionLost(stream, qx::kel::KV_E_CLOSED);
    }
    // Without the new-connection flag the request cannot stand for a restart (it may be stale or
    // forged): the live stream stays as it is.
    stream->Release();
    stream = nullptr;
  }
  if (newConnection) stream = endpoint_->FindOrCreateUnconfirmed(address, port, created);
  if (stream != nullptr && stream->PeerStreamId() != 0 && stream->PeerStreamId() != requesterStreamId) {
    // Another request made a stream for this peer meanwhile.
    stream->Release();
    stream = nullptr;
    created = false;
  }
  if (stream == nullptr) {
    endpoint_->SendStrangerDisconnect(sender, requesterStreamId);
    return nullptr;
  }
  stream->SetConfiguredSendWindow(Distributor::ClampWindow(TransmitWindow()));
  stream->SetConfiguredReceiveWindow(Distributor::ClampWindow(ReceiveWindow()));
  stream->SetCoalescing(Coalescing());
  stream->SetPeerVersion(version);
  stream->MarkRegistered();
  stream->SetPeerStreamId(requesterStreamId);
  return stream;
}

bool KovraAdsManager::AcceptConnection(sockaddr_in const& sender, KovraPacket& packet, uint32_t length,
                                       Distributor* stream, ParsedRequest const& request, bool created) {
  bool const extended = (request.flags & k_FLAG_EXTENDED) != 0;
  uint32_t serverSocketId = 0;

  StreamSocket* duplicate = stream->FindSocketByPeerId(request.socketId);
  if (duplicate != nullptr) {
    // A repeat of a request already accepted (its reply was lost): answered again, without
    // asking the publisher.
    serverSocketId = duplicate->OwnId();
    duplicate->Unlock();
  } else {
    if (!RoomForSocket(stream)) {
      if (created || stream->IsConfirmed()) {
        SendConnectError(sender, packet, qx::kel::QX_E_OUT_OF_RANGE);
      } else {
        // More requests on the stream of a peer that has not shown it receives: they go
        // unanswered, for a forger's source is no more than a claim, and an answer to an
        // address of the subnet that no host has waits in the send buffer for its resolution,
        // in the room that new clients need. A peer that receives shows it on the keepalive,
        // and the next attempt of its connect machine finds the room of a stream whose peer
        // receives.
        stream->RequestProbe();
      }
      return false;
    }
    KovraAdHold const service = KovraAdHold::adopt(FindKovraAd(request.serviceKey));
    if (service.empty()) {
      SendConnectError(sender, packet, E_FAIL);
      return false;
    }
    ServerSocket* socket = new ServerSocket(request.socketId);
    socket->CountIn(liveSockets_);
    socket->SetAd(service.get());
    socket->SetService(request.serviceKey);
    socket->SetStatus(KOVRA_STATE_CONNECTED, 0);
    socket->signalReady();

    int32_t answer = E_FAIL;
    IKovraSocketReceiver* receiver = nullptr;
    IKovraPublisher* publisher = service->IsReleased() ? nullptr : service->Publisher();
    if (publisher != nullptr) {
      publisher->AddRef();
      socket->BeginAccept();
      try {
        answer = publisher->NewConnection(static_cast<IKovraSocketNoBlock*>(socket), &receiver);
      } catch (...) {
        socket->EndAccept();
        publisher->Release();
        socket->Release();
        throw;
      }
      socket->EndAccept();
      publisher->Release();
      if (answer == S_OK && receiver == nullptr) answer = E_FAIL;
    }
    if (answer == S_OK && !socket->attachDistributor(stream)) {
      // The host closed the socket inside NewConnection.
      answer = E_FAIL;
    }
    if (answer != S_OK) {
      SendConnectError(sender, packet, answer);
      socket->Release();
      if (receiver != nullptr) receiver->Release();
      return false;
    }
    socket->setReceiver(receiver);
    receiver->Release();
    socket->markConnected();

    // The identity that travels with the request. Whatever the request holds, reading it must not
    // end this thread: a request whose identity cannot be read is refused and its socket reset.
    bool delivered = true;
    try {
      peer_identity::DeliverFromRequest(GetUserCallbackAssist(), *socket, packet.bytes, request.parsedEnd, length,
                                        (request.flags & connectpacket::k_FLAG_LOGON) != 0);
    } catch (...) {
      delivered = false;
    }
    if (!delivered) {
      SendConnectError(sender, packet, E_FAIL);
      socket->Reset(E_FAIL);
      socket->Release();
      return false;
    }
    serverSocketId = socket->OwnId();
    socket->Release();
  }

  KovraAdHold const service = KovraAdHold::adopt(FindKovraAd(request.serviceKey));
  if (service.empty()) {
    SendConnectError(sender, packet, E_FAIL);
    return false;
  }
  SendConnectReply(sender, packet, serverSocketId, stream, extended, request.version);
  stream->SetDisconnectTimeout(service->DisconnectTimeout());
  uint64_t const keepaliveUs = static_cast<uint64_t>(service->PingTimeout()) * 1000u;
  stream->SetKeepaliveInterval(keepaliveUs > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(keepaliveUs));
  return true;
}

// Strangers' sockets alone stay below the endpoint's bound, so that a flood of forged requests
// never keeps out a peer that receives: those always find a third of the room.
static_assert(KovraAdsManager::k_MAX_SOCKETS_PER_STRANGER * RealSocket::k_MAX_UNCONFIRMED <=
              KovraAdsManager::k_MAX_SERVER_SOCKETS * 2 / 3);

bool KovraAdsManager::RoomForSocket(Distributor* stream) const {
  bool const confirmed = stream->IsConfirmed();
  size_t const perStream = confirmed ? k_MAX_SOCKETS_PER_STREAM : k_MAX_SOCKETS_PER_STRANGER;
  return stream->SocketCount() < perStream && LiveServerSockets() < k_MAX_SERVER_SOCKETS;
}

void KovraAdsManager::SendConnectReply(sockaddr_in const& sender, KovraPacket& packet, uint32_t serverSocketId,
                                       Distributor* stream, bool extended, uint16_t version) {
  uint8_t* reply = packet.bytes;
  reply[0] = KovraPacket::k_CONNECT_REPLY;
  StoreLittleEndian<uint32_t>(reply + 4, serverSocketId);
  StoreLittleEndian<uint32_t>(reply + 8, stream->OwnId());
  uint32_t size = connectpacket::k_REPLY_SIZE;
  if (extended) {
    StoreLittleEndian<uint16_t>(reply + 12, version);
    size = connectpacket::k_EXTENDED_REPLY_SIZE;
  }
  // Never more than the request paid for: 12 or 14 bytes answer a request of at least 15.
  if (stream->AllowSend(size)) endpoint_->SendRaw(sender, reply, size);
}

void KovraAdsManager::SendConnectError(sockaddr_in const& sender, KovraPacket& packet, int32_t code) {
  endpoint_->SendError(sender, packet, code);
}
