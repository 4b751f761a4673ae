// Socket lists: order, rewinding, the end, and the references and locks that keep their sockets
// alive.

#include <gtest/gtest.h>

#include "kovra/kvsock/KovraSocketList.h"
#include "kovra/kvsock/server/ServerSocket.h"

namespace {

// Checks the two socket lists: KovraSockets keeps a reference on each socket added, LockedSockets
// a lock. Both are filled with Add and read with GetNext until it returns false and nulls its
// output, and their Release lets the sockets go. CountedSocket exposes its references as a plain
// number, while the lock test reads the counts that Lock and Unlock return.
constexpr int32_t k_E_NOINTERFACE = static_cast<int32_t>(0x80004002u);

// Counts its references; "destroyed" once the count reaches 0.
class CountedSocket : public IKovraSocket {
 public:
  int32_t QueryInterface(_GUID const&, void** out) override {
    *out = nullptr;
    return k_E_NOINTERFACE;
  }
  uint32_t AddRef() override { return ++refs; }
  // Nothing is deleted at 0, so the sockets can live on the stack and their count can still be
  // read afterwards.
  uint32_t Release() override { return --refs; }
  int32_t Send(void const*, int32_t, uint32_t) override { return 0; }
  int32_t Send(qx::kel::AutoBuffer const&, uint32_t) override { return 0; }
  int32_t Receive(qx::kel::AutoBuffer&, uint32_t) override { return 0; }
  uint32_t GetStatus(int32_t&, uint32_t&) override { return 0; }
  int32_t GetInfo(char16_t const*, qx::kel::AutoBuffer&) override { return 0; }
  int32_t Disconnect() override { return 0; }
  IKovraSocketReceiver* GetILSReceiver() override { return nullptr; }
  int32_t Flush() override { return 0; }

  uint32_t refs = 1;
};

TEST(KovraSockets, YieldsItsSocketsInOrderAgainAfterResetAndKeepsThemAlive) {
  CountedSocket sockets[3];
  KovraSockets* list = new KovraSockets();
  for (CountedSocket& s : sockets) list->Add(&s);
  EXPECT_EQ(list->GetCount(), 3);

  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    for (CountedSocket& s : sockets) {
      IKovraSocket* next = nullptr;
      // GetNext leaves no extra reference behind: after two passes the count is still 2, the
      // socket's own and the list's, as the checks below rely on.
      ASSERT_TRUE(list->GetNext(next));
      EXPECT_EQ(next, &s);
    }
    // A non-null start shows that reaching the end clears the output.
    IKovraSocket* past = &sockets[0];
    EXPECT_FALSE(list->GetNext(past));
    EXPECT_EQ(past, nullptr);
    list->Reset();
  }

  // The host's own last release leaves the socket held by the list.
  for (CountedSocket& s : sockets) {
    s.Release();
    EXPECT_EQ(s.refs, 1u);
  }
  list->Release();
  for (CountedSocket& s : sockets) EXPECT_EQ(s.refs, 0u);
}

TEST(SocketLists, AnswerOnlyTheirOwnInterfaces) {
  KovraSockets* hostList = new KovraSockets();
  LockedSockets* ownList = new LockedSockets();
  struct Case {
    IUnknown* list;
    _GUID iid;
    int32_t result;
  };
  Case const cases[] = {
      {hostList, IID_IUnknown, 0},
      {hostList, IID_IKOVRASOCKETS, 0},
      {hostList, IID_IKOVRASOCKET, k_E_NOINTERFACE},
      {ownList, IID_IUnknown, 0},
      {ownList, IID_IKOVRASOCKETS, k_E_NOINTERFACE},
  };
  for (Case const& c : cases) {
    // The variable's own address serves as a non-null start, so a refused interface has to null
    // it.
    void* out = &out;
    EXPECT_EQ(c.list->QueryInterface(c.iid, &out), c.result);
    EXPECT_EQ(out == nullptr, c.result != 0);
    // A successful query adds a reference; kept, it would stop the final Release from ending the
    // list.
    if (out != nullptr) static_cast<IUnknown*>(out)->Release();
  }
  hostList->Release();
  ownList->Release();
}

TEST(LockedSockets, HoldsALockOnEachSocketUntilReleased) {
  ServerSocket* first = new ServerSocket(1);
  ServerSocket* second = new ServerSocket(2);
  LockedSockets* list = new LockedSockets();
  list->Add(first);
  list->Add(second);
  EXPECT_EQ(list->GetCount(), 2);
  // Each socket now holds its own lock and the list's: a further lock and unlock never reach 0.
  EXPECT_EQ(first->Lock(), 3u);
  EXPECT_EQ(first->Unlock(), 2u);
  KovraSocket* next = nullptr;
  ASSERT_TRUE(list->GetNext(next));
  EXPECT_EQ(next, first);
  ASSERT_TRUE(list->GetNext(next));
  EXPECT_EQ(next, second);
  EXPECT_FALSE(list->GetNext(next));
  EXPECT_EQ(next, nullptr);
  list->Release();
  // Its own lock plus this new one make 2; a lock still held by the list would give 3.
  EXPECT_EQ(first->Lock(), 2u);
  first->Unlock();
  first->Release();
  second->Release();
}

}  // namespace
