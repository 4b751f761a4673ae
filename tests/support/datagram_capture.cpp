/*
 * Stores a copy of each datagram that the process's endpoints send. The constructor registers Tap
 * with this object as its context, and the destructor unregisters it. Tap and the readers share
 * one list under one mutex, so endpoint threads may send while a test reads.
 */
#include "support/datagram_capture.h"

#include "kovra/kvsock/endpoint/realsock_testing.h"

DatagramCapture::DatagramCapture() { RealSocketTesting::SetSendTap(&DatagramCapture::Tap, this); }

DatagramCapture::~DatagramCapture() { RealSocketTesting::SetSendTap(nullptr, nullptr); }

bool DatagramCapture::Tap(void* context, RealSocket* endpoint, sockaddr_in const& to, uint8_t const* bytes,
                          uint32_t length) {
  auto* self = static_cast<DatagramCapture*>(context);
  std::lock_guard<std::mutex> lock(self->mutex_);
  // The bytes are copied, but the endpoint is kept as a bare pointer that may outlive what it
  // points to.
  self->datagrams_.push_back(CapturedDatagram{endpoint, to, std::vector<uint8_t>(bytes, bytes + length)});
  return true;
}

std::vector<CapturedDatagram> DatagramCapture::All() {
  std::lock_guard<std::mutex> lock(mutex_);
  return datagrams_;
}

std::vector<CapturedDatagram> DatagramCapture::Take() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<CapturedDatagram> out;
  // Swapping under the lock means that no datagram is lost or returned twice between successive
  // calls.
  out.swap(datagrams_);
  return out;
}

std::vector<CapturedDatagram> DatagramCapture::OfType(uint8_t type) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<CapturedDatagram> out;
  for (auto const& d : datagrams_)
    if (!d.bytes.empty() && d.bytes[0] == type) out.push_back(d);
  return out;
}

size_t DatagramCapture::Count() {
  std::lock_guard<std::mutex> lock(mutex_);
  return datagrams_.size();
}

void DatagramCapture::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  datagrams_.clear();
}
