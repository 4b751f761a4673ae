// Registration messages with the local directory and the rules for its answers.
#include <gtest/gtest.h>

#include <vector>

#include "kovra/kvsock/server/KovraAd.h"
#include "qx/kel/ResultCodes.h"

using namespace qx::kel;  // result codes
#include "support/fake_kovra_socket.h"

namespace {

using Bytes = std::vector<uint8_t>;
using directoryreg::Key;
using directoryreg::Request;

Bytes Of(qx::kel::AutoBuffer const& b) { return Bytes(b.data(), b.data() + b.size()); }

qx::test::FakeKovraSocket* g_socket = nullptr;
int g_connects = 0;
int32_t g_connectResult = S_OK;

int32_t FakeConnector(IKovraSocket*& socket) {
  ++g_connects;
  socket = nullptr;
  if (Failed(g_connectResult)) return g_connectResult;
  g_socket->AddRef();
  socket = g_socket;
  return S_OK;
}

class Registration : public ::testing::Test {
 protected:
  void SetUp() override {
    g_socket = &socket_;
    g_connects = 0;
    g_connectResult = S_OK;
    directoryreg::SetConnectorForTesting(&FakeConnector);
  }
  void TearDown() override {
    directoryreg::SetConnectorForTesting(nullptr);
    EXPECT_EQ(socket_.refs, 1u) << "the exchange's connection is released";
    g_socket = nullptr;
  }
  qx::test::FakeKovraSocket socket_;
};

// Written from the entry tables: "Ab"/"T", slot 1 = 0x1771 (6001), value "v"/"w", data 09 08.
TEST(RegistrationMessages, BytesOfEachRequest) {
  AdMapValue kovra(uint16_t(6001), AdsString(u"v"), AdsString(u"w"), reinterpret_cast<uint8_t const*>("\x09\x08"), 2);
  Bytes const oldEntry = {'A', 0, 'b', 0, 0, 0, 'T', 0, 0, 0, 0x17, 0x71, 'v', 0, 0, 0, 'w', 0, 0, 0,
                          2, 0, 0, 0, 0x09, 0x08};
  AdMapValue slot2(uint16_t(2), uint16_t(0x0102), AdsString(u"v"), AdsString(u""), nullptr, 0);
  Bytes const newEntry = {2, 0, 0, 0, 'A', 'b', 1, 0, 0, 0, 'T', 1, 0, 0, 0, 'v', 0, 0, 0, 0,
                          1, 0, 2, 0, 0x01, 0x02, 0, 0, 0, 0};
  struct Case {
    Request request;
    AdMapValue const* value;
    Bytes prefix;
    Bytes const* entry;
  } const cases[] = {
      {Request::RegisterKovra, &kovra, {0x01}, &oldEntry},
      {Request::RemoveKovra, &kovra, {0x02}, &oldEntry},
      {Request::RegisterNonKovra, &slot2, {0x16, 0x00}, &newEntry},
      {Request::RemoveNonKovra, &slot2, {0x17, 0x00}, &newEntry},
  };
  for (Case const& c : cases) {
    Bytes expected = c.prefix;
    expected.insert(expected.end(), c.entry->begin(), c.entry->end());
    EXPECT_EQ(Of(directoryreg::BuildRequest(c.request, Key(u"Ab"), Key(u"T"), *c.value)), expected)
        << int(c.prefix[0]);
  }
}

TEST(RegistrationMessages, AnswerRules) {
  struct Case {
    Bytes answer;
    int32_t result;
  } const cases[] = {
      {{0x00}, S_OK},
      {{}, S_OK},
      {{0x84, 0xFF}, S_OK},
      {{0xFF, 0x05, 0x40, 0x00, 0x80}, E_FAIL},
      {{0xFF, 0x00, 0x00, 0x00, 0x00, 0x77}, S_OK},
      {{0xFF, 0x01, 0x02}, QX_E_DESERIALIZATION},  // cut short: a failure, never read past
      {{0xFF}, QX_E_DESERIALIZATION},
  };
  for (Case const& c : cases) {
    qx::kel::AutoBuffer b;
    if (!c.answer.empty()) b.append(c.answer.data(), c.answer.size());
    EXPECT_EQ(directoryreg::ReadRegisterAnswer(b), c.result) << c.answer.size();
  }
}

TEST(RegistrationMessages, DirectoryNameInAnyCase) {
  EXPECT_TRUE(directoryreg::IsDirectoryService(Key(u"kovraclassifieds"), Key(u"ClassAds")));
  EXPECT_FALSE(directoryreg::IsDirectoryService(Key(u"KovraClassifieds"), Key(u"PROCESS")));
}

TEST_F(Registration, NonKovraEntryGoesOutAndTheAnswerDecides) {
  AdMapValue value(uint16_t(3), uint16_t(80), AdsString(u""), AdsString(u""), nullptr, 0);
  struct Case {
    Bytes answer;
    int32_t receive;
    int32_t result;
  } const cases[] = {
      {{0x00}, S_OK, S_OK},
      {{0xFF, 0x05, 0x40, 0x00, 0x80}, S_OK, E_FAIL},
      {{0xFF, 0x01, 0x02}, S_OK, QX_E_DESERIALIZATION},
      {{}, KV_E_CLOSED, KV_E_CLOSED},
      {{}, KV_E_TIMEOUT, KV_E_TIMEOUT},  // a directory that never answers
  };
  for (Case const& c : cases) {
    socket_.sent.clear();
    socket_.receiveResults = {c.receive};
    socket_.answers.clear();
    if (!c.answer.empty()) socket_.answers.push_back(c.answer);
    EXPECT_EQ(KovraAd::RegisterNonKovra(Key(u"Web"), Key(u"HTTP"), value), c.result);
    ASSERT_EQ(socket_.sent.size(), 1u);
    Bytes const expected = {0x16, 0x00, 3, 0, 0, 0, 'W', 'e', 'b', 4, 0, 0, 0, 'H', 'T', 'T', 'P',
                            0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 3, 0, 0x00, 0x50, 0, 0, 0, 0};
    EXPECT_EQ(socket_.sent[0], expected);
  }
  // Both steps are bounded.
  for (uint32_t t : socket_.sendTimeouts) EXPECT_EQ(t, directoryreg::REGISTER_TIMEOUT);
  for (uint32_t t : socket_.receiveTimeouts) EXPECT_EQ(t, directoryreg::REGISTER_TIMEOUT);
}

TEST_F(Registration, FailuresBeforeTheAnswer) {
  AdMapValue value(uint16_t(1), uint16_t(80), AdsString(u""), AdsString(u""), nullptr, 0);
  g_connectResult = KV_E_HOST_NOT_RESOLVED;
  EXPECT_EQ(KovraAd::RegisterNonKovra(Key(u"Web"), Key(u"HTTP"), value), KV_E_HOST_NOT_RESOLVED);
  EXPECT_TRUE(socket_.sent.empty());

  g_connectResult = S_OK;
  socket_.sendResult = KV_E_TIMEOUT;
  EXPECT_EQ(KovraAd::RegisterNonKovra(Key(u"Web"), Key(u"HTTP"), value), KV_E_TIMEOUT);
  EXPECT_TRUE(socket_.receiveTimeouts.empty()) << "no wait for an answer to a request never sent";
}

TEST_F(Registration, DirectoryItselfSendsNothing) {
  AdMapValue value(uint16_t(2343), AdsString(u""), AdsString(u""), nullptr, 0);
  EXPECT_EQ(KovraAd::RegisterNonKovra(Key(u"KOVRACLASSIFIEDS"), Key(u"classads"), value), S_OK);
  KovraAd::UnregisterNonKovra(nullptr, Key(u"KovraClassifieds"), Key(u"CLASSADS"), value);
  EXPECT_EQ(g_connects, 0);
}

TEST_F(Registration, RemovalOnlyForAServiceThatHoldsItsPublisher) {
  AdMapValue value(uint16_t(2), uint16_t(80), AdsString(u""), AdsString(u""), nullptr, 0);
  KovraAd::UnregisterNonKovra(nullptr, Key(u"Web"), Key(u"HTTP"), value);
  EXPECT_EQ(g_connects, 0);
}

}  // namespace
