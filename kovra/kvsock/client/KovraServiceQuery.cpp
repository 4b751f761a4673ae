#include "kovra/kvsock/client/KovraServiceQuery.h"

#include "kovra/kvsock/client/ClientSocket.h"
#include "kovra/kvsock/client/msock.h"
#include "kovra/kvsock/client/svrads.h"
#include "qx/kel/RefCounted.h"
#include "qx/kel/ResultCodes.h"

namespace {

using WideString = qx::kel::StringBase<char16_t, char, char16_t>;

class KovraServiceQuery final
    : public qx::kel::RefCountedImplementation<oru::IKovraServiceQuery, qx::kel::RefCountedThreadSafePolicy> {
 public:
  KovraServiceQuery() = default;
  KovraServiceQuery(KovraServiceQuery const&) = delete;
  KovraServiceQuery& operator=(KovraServiceQuery const&) = delete;

  int32_t getStatus(int32_t& status) override {
    if (browser_ == nullptr) {
      status = E_FAIL;
      return 0;
    }
    return browser_->GetStatus(status) ? 1 : 0;
  }

  qx::kel::Vector<ServiceDataRecord> getServiceData() override {
    if (browser_ == nullptr) return {};
    return browser_->GetServiceData();
  }

  int32_t lookupPort(WideString const& serviceName, WideString const& serviceType, uint16_t slot, uint32_t& address,
                     uint16_t& port) override {
    if (browser_ == nullptr) return 0;
    return browser_->LookupPort(serviceName, serviceType, slot, address, port) ? 1 : 0;
  }

  // Gives up the hold taken while the query was being made: back to count 0 for the caller.
  oru::IKovraServiceQuery* HandOut() {
    qx::kel::osdep::AtomicDecrement(&count_);
    return this;
  }

  ServerAds* browser_ = nullptr;
  IKovraSocket* socket_ = nullptr;

 protected:
  // Released browser first, then the socket (for a query made from a host name this ends its own
  // connection).
  ~KovraServiceQuery() override {
    if (browser_ != nullptr) browser_->Release();
    if (socket_ != nullptr) socket_->Release();
  }
};

}  // namespace

oru::IKovraServiceQuery* oru_NewKovraServiceQuery(WideString const& hostName) {
  KovraServiceQuery* query = new KovraServiceQuery();
  query->addRef();  // held while it is being made, so that a failure frees it
  try {
    IKovraSocket* socket = nullptr;
    if (qx::kel::Succeeded(NewClientSocket(nullptr, hostName.c_str(), k_SERVICE_QUERY_NAME, k_INVALID_SERVICE_TYPE, nullptr,
                                  socket))) {
      query->socket_ = socket;
    }
    query->browser_ = MainSocket::instance()->getServerAds(hostName);
  } catch (...) {
    query->release();
    throw;
  }
  return query->HandOut();
}

oru::IKovraServiceQuery* oru_GetKovraServiceQueryFromSocket(IKovraSocket& socket) {
  KovraServiceQuery* query = new KovraServiceQuery();
  query->addRef();
  try {
    socket.AddRef();
    query->socket_ = &socket;
    void* client = nullptr;
    if (socket.QueryInterface(IID_CLIENTSOCKET, &client) == S_OK && client != nullptr) {
      ClientSocket* clientSocket = static_cast<ClientSocket*>(client);
      WideString const host = clientSocket->hostName();
      clientSocket->Release();
      query->browser_ = MainSocket::instance()->getServerAds(host);
    }
  } catch (...) {
    query->release();
    throw;
  }
  return query->HandOut();
}
