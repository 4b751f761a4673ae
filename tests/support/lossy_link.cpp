/*
 * Drives Distributor streams by hand on one thread, with their datagrams caught by a
 * DatagramCapture instead of reaching a network. LossyLink joins two streams: Post queues
 * messages, and each Step carries them from sender through capture and delay queue to the other
 * side's socket. Random choices come from one seeded generator, so the order of its draws is part
 * of a reproducible run. StreamUnderTest holds a single stream, and the test plays the peer by
 * feeding it acknowledgements.
 */
#include "support/lossy_link.h"

#include <arpa/inet.h>

#include "kovra/kvsock/stream/distributor_internal.h"
#include "kovra/kvsock/endpoint/realsock.h"
#include "platform/vx_clock_seam.h"
#include "qx/kel/ResultCodes.h"

qx::kel::StringBase<char16_t, char, char16_t> TestSocket::Service() {
  return qx::kel::StringBase<char16_t, char, char16_t>(u"Test/TEST");
}

void TestSocket::handOverMessage(bool urgent) {
  Message m;
  m.bytes.assign(messageBuffer_.data(), messageBuffer_.data() + messageBuffer_.size());
  m.urgent = urgent;
  messages.push_back(std::move(m));
}

RealSocket* NewQuietEndpoint() { return new RealSocket(false); }

void ReleaseEndpoint(RealSocket* endpoint) {
  endpoint->Close();
  endpoint->Release();
}

std::vector<uint8_t> PatternMessage(uint32_t side, uint32_t index, uint32_t size) {
  std::vector<uint8_t> m(size);
  // Values wrap at 256: side 1, index 2, offset 5 gives 131 + 14 + 5 = 150. The size must be at
  // least 1, because byte 0 is then overwritten with the index.
  for (uint32_t i = 0; i < size; ++i) m[i] = static_cast<uint8_t>(side * 131 + index * 7 + i);
  m[0] = static_cast<uint8_t>(index);
  return m;
}

namespace {
constexpr uint16_t k_PORT[2] = {6101, 6102};
}

LossyLink::LossyLink(uint16_t version, uint32_t window, LinkOptions const& options)
    : options_(options), random_(options.seed) {
  uint32_t const loopback = inet_addr("127.0.0.1");
  for (int i = 0; i < 2; ++i) sides_[i].endpoint = NewQuietEndpoint();
  for (int i = 0; i < 2; ++i) {
    int peer = 1 - i;
    sides_[i].stream = new Distributor(loopback, htons(k_PORT[peer]), sides_[i].endpoint, window, window);
  }
  // A separate loop, because each side needs the other stream's id and so both streams must exist.
  for (int i = 0; i < 2; ++i) {
    sides_[i].stream->SetPeerStreamId(sides_[1 - i].stream->OwnId());
    sides_[i].stream->SetPeerVersion(version);
  }
  // The ids are used crosswise: each socket's peer id is the other socket's own id.
  uint32_t ids[2] = {kovra_stream::NextUniqueId(), kovra_stream::NextUniqueId()};
  for (int i = 0; i < 2; ++i) {
    sides_[i].socket = new TestSocket(ids[i], ids[1 - i]);
    sides_[i].stream->AddSocket(sides_[i].socket);
  }
}

// Sockets leave their streams first and the endpoints go last, since each stream was built on its
// endpoint. The capture is a member, so it stays installed throughout this body and catches
// whatever closing sends.
LossyLink::~LossyLink() {
  for (auto& side : sides_) {
    side.stream->RemoveSocket(side.socket);
    side.socket->Unlock();
    side.stream->Close();
    side.stream->Release();
  }
  for (auto& side : sides_) ReleaseEndpoint(side.endpoint);
}

int LossyLink::SideOf(RealSocket* endpoint) const { return endpoint == sides_[0].endpoint ? 0 : 1; }

void LossyLink::Post(int side, std::vector<uint8_t> message) {
  sides_[side].outgoing.push_back(std::move(message));
  ++sides_[side].posted;
}

void LossyLink::Flush(Side& side) {
  Distributor& d = *side.stream;
  uint32_t const peerSocket = side.socket->PeerSocketId();
  while (!side.outgoing.empty()) {
    std::vector<uint8_t>& m = side.outgoing.front();
    uint16_t sequence;
    // Only a message of which nothing has been sent may be coalesced. Once a fragment is out, the
    // rest must follow as fragments.
    if (side.cursor == 0 && m.size() <= d.SmallLimit() &&
        d.TryCoalesce(m.data(), static_cast<uint32_t>(m.size()), peerSocket, sequence, false)) {
      side.outgoing.pop_front();
      continue;
    }
    uint8_t const* cursor = m.data() + side.cursor;
    // The deadline is zero milliseconds away because nothing else on this thread could open the
    // window during a wait. SendFragment moves the cursor past what it took, and the offset is
    // kept so that a later Step resumes there.
    int32_t r = d.SendFragment(cursor, m.data() + m.size(), static_cast<uint32_t>(m.size()), side.cursor == 0,
                               peerSocket, nullptr, 0, Distributor::DeadlineAfter(0), sequence, false);
    if (r < 0) break;  // the window is full for now
    side.cursor = static_cast<uint32_t>(cursor - m.data());
    if (side.cursor == m.size()) {
      side.outgoing.pop_front();
      side.cursor = 0;
    }
  }
}

void LossyLink::Step(uint32_t tickMs) {
  for (auto& side : sides_) {
    Flush(side);
    while (side.stream->SendNext()) {
    }
  }
  for (auto& d : capture_.Take()) {
    // Counted before filtering and loss, so datagramsSent covers dropped datagrams and other types
    // too, but a link-made duplicate does not count.
    ++datagrams_;
    if (d.bytes.empty() || (d.bytes[0] != KovraPacket::k_STREAM_DATA && d.bytes[0] != KovraPacket::k_ACK)) continue;
    std::uniform_int_distribution<uint32_t> percent(0, 99);
    // Draws are 0 to 99: a dropPercent of 30 drops on 0 to 29, 0 never drops and 100 always does.
    if (percent(random_) < options_.dropPercent) continue;
    int copies = percent(random_) < options_.duplicatePercent ? 2 : 1;
    for (int c = 0; c < copies; ++c) {
      // Each copy draws its own delay. With delayMs 1, a copy sent at 10 with 5 extra is due at
      // 16, and one sent at 11 without extra is due at 12 and overtakes it. Equal times keep their
      // insertion order in the multimap.
      uint64_t at = nowMs_ + options_.delayMs;
      if (percent(random_) < options_.reorderPercent)
        at += std::uniform_int_distribution<uint32_t>(1, options_.maxExtraDelayMs)(random_);
      inFlight_.emplace(at, InFlight{1 - SideOf(d.from), d.bytes});
    }
  }
  // Whatever a stream sends in response to a delivery waits in the capture until the next Step.
  while (!inFlight_.empty() && inFlight_.begin()->first <= nowMs_) {
    InFlight f = std::move(inFlight_.begin()->second);
    inFlight_.erase(inFlight_.begin());
    sides_[f.to].stream->Receive(f.bytes.data(), static_cast<uint32_t>(f.bytes.size()));
  }
  for (auto& side : sides_) {
    size_t const before = side.socket->messages.size();
    while (side.stream->DeliverNext()) {
    }
    if (side.socket->messages.size() > before) side.lastArrivalMs = nowMs_;
  }
  // Timers run every tick, whatever wait they ask for. The first loss ends the loop, so if side 0
  // reports it, side 1's timer is not run.
  for (int i = 0; i < 2 && !lost_; ++i) {
    uint32_t wait = tickMs;
    if (!sides_[i].stream->RetryTimer(wait)) {
      lost_ = true;
      lostSide_ = i;
      lostAtMs_ = nowMs_;
      sides_[i].socket->Reset(qx::kel::KV_E_TIMEOUT);
    }
  }
  // The platform clock and the link's own time must advance by the same amount, or retry timers
  // and delivery times would drift apart.
  qx::platform::clockAdvanceNs(uint64_t(tickMs) * 1000000u);
  nowMs_ += tickMs;
}

bool LossyLink::RunUntilDelivered(uint64_t limitMs) {
  uint64_t const end = nowMs_ + limitMs;
  // A lost peer ends the run early with false.
  while (nowMs_ < end && !lost_) {
    Step();
    if (Delivered()) return true;
  }
  return false;
}

bool LossyLink::Delivered() {
  bool done = inFlight_.empty();
  for (int i = 0; i < 2 && done; ++i) {
    Side& s = sides_[i];
    // The receiver's message list is compared with the running total of posts, so a test that
    // clears that list makes this check fail.
    done = s.outgoing.empty() && sides_[1 - i].socket->messages.size() >= s.posted &&
           DistributorTesting::Queued(*s.stream) == 0;
  }
  return done;
}

StreamUnderTest::StreamUnderTest(uint16_t version, uint32_t window, uint32_t peerStreamId, bool unconfirmed)
    : endpoint_(NewQuietEndpoint()),
      stream_(new Distributor(inet_addr("127.0.0.1"), htons(6200), endpoint_, window, window, unconfirmed)) {
  stream_->SetPeerStreamId(peerStreamId);
  stream_->SetPeerVersion(version);
}

StreamUnderTest::~StreamUnderTest() {
  for (TestSocket* s : sockets_) {
    stream_->RemoveSocket(s);
    s->Unlock();
  }
  stream_->Close();
  stream_->Release();
  ReleaseEndpoint(endpoint_);
}

std::vector<std::vector<uint8_t>> StreamUnderTest::Sent() {
  std::vector<std::vector<uint8_t>> out;
  for (auto& d : capture_.Take()) out.push_back(std::move(d.bytes));
  return out;
}

std::vector<std::vector<uint8_t>> StreamUnderTest::Transmit() {
  while (stream_->SendNext()) {
  }
  return Sent();
}

void StreamUnderTest::Ack(uint16_t acknowledged, uint16_t freeWindow, bool gap) {
  // Six bytes: type, flags, then the acknowledged number and the free window, each low byte first,
  // so 0x0102 is sent as 02 01.
  uint8_t ack[6] = {KovraPacket::k_ACK,
                    static_cast<uint8_t>(gap ? Distributor::k_FLAG_GAP : 0),
                    static_cast<uint8_t>(acknowledged),
                    static_cast<uint8_t>(acknowledged >> 8),
                    static_cast<uint8_t>(freeWindow),
                    static_cast<uint8_t>(freeWindow >> 8)};
  stream_->Receive(ack, sizeof ack);
}

TestSocket* StreamUnderTest::AddSocket(uint32_t ownId, uint32_t peerId) {
  auto* s = new TestSocket(ownId, peerId);
  stream_->AddSocket(s);
  // Remembered so that the destructor can detach it and drop its hold. The test must not do so
  // itself.
  sockets_.push_back(s);
  return s;
}

void StreamUnderTest::DeliverAll() {
  while (stream_->DeliverNext()) {
  }
}
