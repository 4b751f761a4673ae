// The connect machine: the "MainSocket.Shelter" thread drives every connecting client socket
// from its browser to its connect request, matches the replies, retries and reports failures on
// a fixed schedule, and reconnects sockets whose connection was reset.

#include <vector>

#include "kovra/kvsock/client/ClientSocket.h"
#include "kovra/kvsock/client/connect.h"
#include "kovra/kvsock/stream/distributor.h"
#include "kovra/kvsock/client/msock.h"
#include "kovra/kvsock/client/svrads.h"
#include "qx/kel/ResultCodes.h"

namespace {

constexpr uint32_t k_SHELTER_WAIT_MS = 1000;

using Hold = qx::kel::CriticalSectionLock;

}  // namespace

void MainSocket::ShelterThreadProc() {
  std::vector<ClientSocket*> pass;
  for (;;) {
    bool const timedOut =
        shelterEvent_.waitTimeout(periodic_ != 0 ? k_SHELTER_WAIT_MS : qx::kel::osdep::Event::k_INFINITE) == 0;
    deliverSideband();
    periodic_ = 0;
    if (stop_.load(std::memory_order_acquire) != 0) break;
    // Without a bound endpoint nothing can be sent or received: every connecting socket reports
    // that at its report ticks until a port is free.
    bool const bound = ensureBound();
    try {
      Hold connecting(connectingLock_);
      pass.reserve(connecting_.size());  // nothing below raises once this has not
      for (ClientSocket* socket : connecting_) {
        socket->Lock();
        pass.push_back(socket);
      }
    } catch (...) {
      qx::kel::osdep::ReportCaughtException("the pass is left for the next");
      continue;
    }
    for (ClientSocket* socket : pass) {
      if (socket->IsClosed()) continue;
      uint32_t const state = socket->State();
      periodic_ = 1;
      if (timedOut) {
        socket->countTick();
        int32_t error;
        uint32_t elapsed;
        socket->GetStatus(error, elapsed);
        socket->setElapsed(elapsed + k_SHELTER_WAIT_MS);
      }
      try {
        if (!bound) {
          connectFailed(socket, timedOut, qx::kel::KV_E_BIND_FAILED);
          continue;
        }
        connectStep(socket, state, timedOut);
        if (timedOut && socket->State() == state) socket->notifyStatus();
      } catch (...) {
        // A receiver that raised while told of the progress, or memory that ran out: the
        // socket is reset (it tries again later) and the other sockets go on.
        qx::kel::osdep::ReportCaughtException("the socket is reset");
        if (RealSocket* endpoint = this->endpoint()) {
          try {
            endpoint->QueueSocketReset(socket, E_FAIL);
          } catch (...) {
          }
        }
      }
    }
    for (auto it = pass.rbegin(); it != pass.rend(); ++it) (*it)->Unlock();
    pass.clear();
    passes_.fetch_add(1, std::memory_order_acq_rel);
  }
}

void MainSocket::connectStep(ClientSocket* socket, uint32_t state, bool timedOut) {
  switch (state) {
    case 0:
      if (!attachServerAds(socket)) return;
      socket->SetState(1);
      [[fallthrough]];
    case 1: {
      ServerAds* browser = serverAdsOf(socket);
      if (browser == nullptr) return;
      uint32_t const address = browser->GetPeerAddress();
      if (address == 0) {
        if (browser->GetLookupStatus() == qx::kel::KV_E_HOST_NOT_RESOLVED) {
          socket->signalAbort();
          socket->SetStatus(5, qx::kel::KV_E_HOST_NOT_RESOLVED);
          socket->newAttempt();
          try {
            browser->StartNameLookup();
          } catch (...) {
            // The lookup could not start; a later pass tries again.
          }
        }
        browser->Release();
        return;
      }
      socket->setPeerAddress(address);
      socket->SetState(2);
      browser->DoServicesLookup();
      browser->Release();
      [[fallthrough]];
    }
    case 2: {
      ServerAds* browser = serverAdsOf(socket);
      if (browser == nullptr) return;
      uint32_t const address = browser->GetPeerAddress();
      uint16_t port = 0;
      int32_t const found = browser->GetServicePort(socket->serviceName(), socket->serviceType(), port);
      browser->Release();
      if (found < 0) {
        connectFailed(socket, timedOut, qx::kel::KV_E_NO_PORT);
        return;
      }
      socket->setPeer(address, port);
      RealSocket* endpoint = this->endpoint();
      Distributor* stream = endpoint != nullptr ? endpoint->FindOrCreateDistributor(address, htons(port), false)
                                                : nullptr;
      if (stream == nullptr) {
        // The endpoint is closing: nothing can be sent, the request counts as unanswered.
        connectFailed(socket, timedOut, qx::kel::KV_E_NO_REPLY);
        return;
      }
      Distributor* current = socket->getDistributor();
      if (current != stream) {
        socket->detachDistributor();
        if (!socket->attachDistributor(stream)) {
          if (current != nullptr) current->Release();
          stream->Release();
          return;
        }
      }
      if (current != nullptr) current->Release();
      sendRequest(socket, stream, address, port, timedOut);
      return;
    }
    case 3:
      connectFailed(socket, timedOut, qx::kel::KV_E_NO_REPLY);
      return;
    case 4:
      return;
    case 5:
      socket->reconnect();
      return;
    default:
      return;
  }
}

void MainSocket::sendRequest(ClientSocket* socket, Distributor* stream, uint32_t address, uint16_t port,
                             bool timedOut) {
  qx::kel::AutoBuffer request;
  // Byte 12 is the stream's own new-connection field: true until a socket of the stream has
  // been connected.
  bool built = socket->buildConnectRequest(request, stream->OwnId(), stream->NewConnection(), vendor_);
  if (!built && !socket->sendsPlainRequest()) {
    // Too long for one datagram with its extended part: the peer would get it cut and refuse it
    // as malformed, after which the plain request goes. It goes at once, for the socket's life.
    socket->fallBackToPlainRequest();
    request = qx::kel::AutoBuffer();
    built = socket->buildConnectRequest(request, stream->OwnId(), stream->NewConnection(), vendor_);
  }
  stream->Release();
  if (!built) {
    // Longer than one datagram even plain: it would arrive cut and be refused, so it is not sent.
    connectFailed(socket, timedOut, qx::kel::KV_E_BAD_PACKET);
    return;
  }
  socket->SetState(3);
  sockaddr_in destination{};
  destination.sin_family = AF_INET;
  destination.sin_addr.s_addr = address;
  destination.sin_port = htons(port);
  if (RealSocket* endpoint = this->endpoint()) endpoint->SendRaw(destination, request.data(), request.size());
  int32_t error;
  uint32_t elapsed;
  socket->GetStatus(error, elapsed);
  if (error != qx::kel::KV_E_NO_REPLY) socket->restartTicks();
  connectFailed(socket, timedOut, qx::kel::KV_E_NO_REPLY);
}

void MainSocket::connectFailed(ClientSocket* socket, bool timedOut, int32_t code) {
  if (!timedOut || !socket->reportDue()) return;
  if (socket->isLate()) socket->signalAbort();
  socket->SetStatus(5, code);
  socket->newAttempt();
}

void MainSocket::processReply(sockaddr_in const& sender, KovraPacket& packet, int length) {
  connectpacket::Reply reply;
  if (length <= 0 || !connectpacket::ParseReply(packet.bytes, static_cast<uint32_t>(length), reply)) return;
  ClientSocket* socket = takeConnecting(sender, reply.attemptId);
  if (socket == nullptr) return;
  if (Distributor* stream = socket->getDistributor()) {
    // A stream that already knows its peer's stream id hears only that id from it: a reply naming
    // another stream is not the peer's (anyone who knows the address, port and attempt id could
    // send it), and the socket waits on for the real one.
    uint32_t const known = stream->PeerStreamId();
    stream->Release();
    if (known != 0 && known != reply.serverStreamId) {
      addConnecting(socket);
      socket->Unlock();
      return;
    }
  }
  socket->SetPeerSocketId(reply.serverSocketId);
  if (Distributor* stream = socket->getDistributor()) {
    stream->SetPeerStreamId(reply.serverStreamId);
    stream->SetPeerVersion(reply.version);
    stream->Release();
  }
  if (socket->completeConnect()) {
    socket->restartTicks();
    socket->setElapsed(0);
  } else {
    // Reset meanwhile: back to connecting, so that the machine carries on with it.
    addConnecting(socket);
  }
  socket->Unlock();
}

void MainSocket::processErrorReply(sockaddr_in const& sender, KovraPacket& packet, int length) {
  connectpacket::ErrorReply error;
  if (length <= 0 || !connectpacket::ParseErrorReply(packet.bytes, static_cast<uint32_t>(length), error)) return;
  if (error.code != qx::kel::KV_E_BAD_PACKET) return;
  std::vector<ClientSocket*> refused;
  {
    Hold connecting(connectingLock_);
    for (ClientSocket* socket : connecting_) {
      // Only the attempt that was refused falls back to the plain request.
      if (socket->IsClosed() || !socket->isAnsweredBy(sender, error.attemptId) || socket->State() != 3) continue;
      socket->restartTicks();
      socket->fallBackToPlainRequest();
      socket->Lock();
      refused.push_back(socket);
    }
  }
  for (ClientSocket* socket : refused) {
    socket->SetState(2);
    socket->Unlock();
  }
  shelterEvent_.set();
}
