// ctest: threaded
// ctest: lock=udp6000
// ctest: lock=udp2343
// Advertised services against a scripted directory connection: what each advertise, alias and
// release sends, the answers' effects, the reserved type, the attribute table.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "kovra/kvsock/server/KovraAd.h"
#include "kovra/kvsock/server/adsmgr.h"
#include "kovra/kvstatic/vardata.h"
#include "qx/kel/ResultCodes.h"
#include "support/fake_kovra_socket.h"
#include "support/scripted_directory.h"
#include "support/raw_requester.h"
#include "support/raw_udp_peer.h"

namespace {

// Runs KovraAd through its factories and interfaces while a fake socket stands in for the
// directory, so that the tests can compare sent bytes with entries built by hand. The Advertised
// fixture holds the fake directory, its script and a counting publisher, and its Kovra and
// NonKovra helpers create services on them. A test clears directory_.sent before the step whose
// traffic it wants to count, then reads requests by index. Services have to be released inside the
// test that made them, because TearDown checks the reference counts and that no shared manager is
// left.
[[maybe_unused]] bool const g_privateNetwork = EnterPrivateNetwork();

using namespace qx::kel;
using Bytes = std::vector<uint8_t>;

// --- entries written from the wire tables ---

void Utf16z(Bytes& b, char const* s) {
  // Widening by a zero high byte holds for ASCII only, which is all these tests pass. "vn" becomes
  // 76 00 6E 00 00 00, and an empty string is just the two-byte terminator.
  for (; *s; ++s) b.insert(b.end(), {uint8_t(*s), 0});
  b.insert(b.end(), {0, 0});
}
void Counted(Bytes& b, char const* s) {
  // The count is in bytes, least significant first, and no terminator follows: "Web" becomes 03 00
  // 00 00 57 65 62, an empty string four zero bytes.
  uint32_t n = uint32_t(strlen(s));
  b.insert(b.end(), {uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24)});
  b.insert(b.end(), s, s + n);
}
// Old form: name, type, slot 1 port (most significant byte first), value name, value type, D, data.
Bytes OldEntry(uint8_t kind, char const* name, char const* type, uint16_t port, char const* vname, char const* vtype,
               Bytes const& data) {
  Bytes b = {kind};
  Utf16z(b, name);
  Utf16z(b, type);
  // The port and the data length below use opposite byte orders: port 6000 (0x1770) goes out as 17
  // 70, a length of 1 as 01 00 00 00.
  b.insert(b.end(), {uint8_t(port >> 8), uint8_t(port)});
  Utf16z(b, vname);
  Utf16z(b, vtype);
  uint32_t d = uint32_t(data.size());
  b.insert(b.end(), {uint8_t(d), uint8_t(d >> 8), uint8_t(d >> 16), uint8_t(d >> 24)});
  b.insert(b.end(), data.begin(), data.end());
  return b;
}
// New form with one port: name, type, value name, value type, K = 1, slot, port, D = 0.
Bytes NewEntry(uint8_t kind, char const* name, char const* type, uint16_t slot, uint16_t port) {
  Bytes b = {kind, 0x00};
  Counted(b, name);
  Counted(b, type);
  Counted(b, "");
  Counted(b, "");
  // Slot 2 with port 8080 (0x1F90) gives 01 00 02 00 1F 90 00 00 00 00: K and the slot are least
  // significant byte first, the port is not. The value name and type are fixed as empty, so this
  // matches only services created with empty ones.
  b.insert(b.end(), {1, 0, uint8_t(slot), uint8_t(slot >> 8), uint8_t(port >> 8), uint8_t(port), 0, 0, 0, 0});
  return b;
}

// --- the scripted directory ---

class Advertised : public ::testing::Test {
 protected:
  // An echoed request starts with its own kind byte, here 0x01, 0x02, 0x16 or 0x17, so it can't be
  // taken for a refusal. Tests that need another outcome queue an answer or a receive result
  // first.
  void SetUp() override {
    // A directory that hands each request back: any answer but 0xFF means success.
    directory_.receiveDefault = S_OK;
  }
  void TearDown() override {
    // One reference has to remain on the fake directory; a higher count would mean that a service
    // or manager had kept the connection.
    EXPECT_EQ(directory_.refs, 1u);
    EXPECT_EQ(publisher_.refs, 0u) << "every service let its publisher go";
    EXPECT_EQ(UniversalAdsManager::Current(), nullptr) << "the shared manager ended with its last service";
  }

  // The caller owns the returned reference. Tests that look services up through
  // UniversalAdsManager::Current() pass shared = true, which selects newKovraAdEx. The out pointer
  // starts as a non-null dummy, so a factory that fails without clearing it is caught.
  IKovraAd* Kovra(char16_t const* name, char16_t const* type, bool shared = false, int32_t expect = S_OK) {
    IKovraAd* ad = reinterpret_cast<IKovraAd*>(1);
    // This array is gone once the helper returns, yet the removal sent at the service's release is
    // still expected to end in this 7.
    unsigned char const data[] = {7};
    int32_t rc = shared ? KovraAd::newKovraAdEx(name, type, u"vn", u"vt", data, 1, &publisher_, ad)
                        : KovraAd::newKovraAd(name, type, u"vn", u"vt", data, 1, &publisher_, ad);
    EXPECT_EQ(rc, expect);
    if (Failed(rc)) {
      EXPECT_EQ(ad, nullptr);
    }
    return ad;
  }
  IKovraAd* NonKovra(uint16_t slot, uint16_t port, int32_t expect = S_OK) {
    IKovraAd* ad = nullptr;
    int32_t rc = KovraAd::newNonKovraAd(u"Web", u"HTTP", u"", u"", qx::kel::BufferWrapper{}, slot, port, publisher_, ad);
    EXPECT_EQ(rc, expect);
    return ad;
  }
  // Slots are numbered from 1 but stored from 0, so this is the port of slot 1. The cast is
  // unchecked and relies on ad having come from a KovraAd factory.
  static uint16_t PortOf(IKovraAd* ad) { return static_cast<KovraAd*>(ad)->Value().slot[0]; }

  qx::test::FakeKovraSocket directory_;
  qx::test::ScriptedDirectory scripted_{directory_};
  raw_requester::TestPublisher publisher_;
};

TEST_F(Advertised, ReservedTypeAndNullPublisherAreRefused) {
  // Two spellings of the reserved type show that it is matched without regard to case, and both
  // factories have to refuse it.
  for (char16_t const* type : {u"KOVRA_INVALID_SERVICE_TYPE", u"kovra_invalid_service_type"}) {
    Kovra(u"Svc", type, false, E_INVALIDARG);
    Kovra(u"Svc", type, true, E_INVALIDARG);
  }
  IKovraAd* ad = reinterpret_cast<IKovraAd*>(1);
  EXPECT_EQ(KovraAd::newKovraAd(u"Svc", u"PROCESS", u"", u"", nullptr, 0, nullptr, ad), E_INVALIDARG);
  EXPECT_EQ(ad, nullptr);
  // Nothing sent means that the arguments are checked before the directory is contacted.
  EXPECT_TRUE(directory_.sent.empty());
}

TEST_F(Advertised, KovraServiceIsRegisteredWithItsPortAndRemovedOnRelease) {
  IKovraAd* ad = Kovra(u"Svc", u"PROCESS");
  ASSERT_NE(ad, nullptr);
  // The port is picked at run time, so it is read back here and put into the expected entries.
  uint16_t const port = PortOf(ad);
  EXPECT_GE(port, 6000);
  EXPECT_LE(port, 6999);
  ASSERT_EQ(directory_.sent.size(), 1u);
  EXPECT_EQ(directory_.sent[0], OldEntry(0x01, "Svc", "PROCESS", port, "vn", "vt", {7}));
  EXPECT_EQ(publisher_.refs, 1u);

  // The creator's reference is the last one, so this call sends the removal. That entry repeats
  // the registration, value and data included, with 0x02 in place of 0x01.
  EXPECT_EQ(ad->Release(), 0u);
  ASSERT_EQ(directory_.sent.size(), 2u);
  EXPECT_EQ(directory_.sent[1], OldEntry(0x02, "Svc", "PROCESS", port, "vn", "vt", {7}));
  for (uint32_t t : directory_.sendTimeouts) EXPECT_LE(t, directoryreg::REGISTER_TIMEOUT);
  // Index 1 is the removal's exchange, which has to use its own time-out for sending as well as
  // receiving.
  EXPECT_EQ(directory_.sendTimeouts[1], KovraAdsManager::UNREGISTER_TIMEOUT);
  EXPECT_EQ(directory_.receiveTimeouts[1], KovraAdsManager::UNREGISTER_TIMEOUT);
}

TEST_F(Advertised, RefusedOrMalformedAnswerFailsAndReleasesEverything) {
  // After 0xFF comes a four-byte code, least significant byte first: 05 40 00 80 reads as
  // 0x80004005, E_FAIL. With only two bytes after 0xFF the code can't be read, which is a
  // deserialization error. In the last two cases no answer is queued and the receive failure
  // itself becomes the result.
  struct Case {
    Bytes answer;
    int32_t receive;
    int32_t result;
  } const cases[] = {
      {{0xFF, 0x05, 0x40, 0x00, 0x80}, S_OK, E_FAIL},
      {{0xFF, 0x01, 0x02}, S_OK, QX_E_DESERIALIZATION},
      {{}, KV_E_CLOSED, KV_E_CLOSED},
      {{}, KV_E_TIMEOUT, KV_E_TIMEOUT},
  };
  for (Case const& c : cases) {
    directory_.sent.clear();
    if (!c.answer.empty()) directory_.answers.push_back(c.answer);
    directory_.receiveResults = {c.receive};
    EXPECT_EQ(Kovra(u"Svc", u"PROCESS", true, c.result), nullptr);
    ASSERT_FALSE(directory_.sent.empty());
    EXPECT_EQ(directory_.sent[0][0], 0x01);
    // Whatever was entered is taken back by the service's release.
    ASSERT_EQ(directory_.sent.size(), 2u);
    EXPECT_EQ(directory_.sent[1][0], 0x02);
    // A failed creation has to give up the shared manager too, or the next case would start with
    // one left over.
    EXPECT_EQ(UniversalAdsManager::Current(), nullptr);
  }
}

TEST_F(Advertised, DirectoryServiceSendsNothingAndSitsAt2343) {
  // This name and type get the fixed port 2343, on the service and on its manager, and neither
  // creation nor release talks to the directory.
  IKovraAd* ad = Kovra(u"kovraclassifieds", u"ClassAds");
  ASSERT_NE(ad, nullptr);
  EXPECT_EQ(PortOf(ad), 2343);
  EXPECT_EQ(static_cast<KovraAd*>(ad)->Manager()->Port(), 2343);
  ad->Release();
  EXPECT_TRUE(directory_.sent.empty());
}

TEST_F(Advertised, KovraAliasesTouchOnlyTheirOwnServiceAndLeaveWithIt) {
  IKovraAd* first = Kovra(u"First", u"PROCESS", true);
  IKovraAd* second = Kovra(u"Second", u"PROCESS", true);
  ASSERT_TRUE(first && second);
  uint16_t const port = PortOf(first);
  directory_.sent.clear();

  // The alias goes out with the first service's port but with its own value name and type; null
  // data becomes a length of zero.
  EXPECT_EQ(first->RegisterKovraAlias(u"Alias", u"PROCESS", u"a", u"b", nullptr, 0), S_OK);
  EXPECT_EQ(directory_.lastSent(), OldEntry(0x01, "Alias", "PROCESS", port, "a", "b", {}));
  // Another service's names are neither taken over nor removed.
  EXPECT_EQ(second->RegisterKovraAlias(u"alias", u"process", u"", u"", nullptr, 0), QX_E_OBJECT_ALREADY_EXISTS);
  // Names it never registered answer S_OK, as a removal does, and send nothing.
  EXPECT_EQ(second->UnregisterKovraAlias(u"Alias", u"PROCESS", u"", u"", nullptr, 0), S_OK);
  EXPECT_EQ(second->UnregisterKovraAlias(u"First", u"PROCESS", u"", u"", nullptr, 0), S_OK);
  EXPECT_EQ(second->UnregisterKovraAlias(u"Never", u"PROCESS", u"", u"", nullptr, 0), S_OK);
  // The one request is the successful alias; the rejected alias and the three removals added none.
  EXPECT_EQ(directory_.sent.size(), 1u);

  KovraAd* found = UniversalAdsManager::Current()->FindKovraAd(u"Alias/PROCESS");
  EXPECT_EQ(found, static_cast<KovraAd*>(first));
  // FindKovraAd hands the service back locked, so each successful lookup needs an Unlock.
  if (found != nullptr) found->Unlock();

  // A refused alias is taken back at once; one whose exchange failed is only dropped here.
  directory_.sent.clear();
  directory_.answers.push_back({0xFF, 0x05, 0x40, 0x00, 0x80});
  EXPECT_EQ(first->RegisterKovraAlias(u"Refused", u"PROCESS", u"", u"", nullptr, 0), E_FAIL);
  // The refusal costs two requests, the 0x01 entry and its 0x02 removal. The failed exchange
  // further down adds only its own request, taking the count from 2 to 3.
  ASSERT_EQ(directory_.sent.size(), 2u);
  EXPECT_EQ(directory_.sent[1], OldEntry(0x02, "Refused", "PROCESS", port, "", "", {}));
  directory_.receiveResults = {KV_E_CLOSED};
  EXPECT_EQ(first->RegisterKovraAlias(u"Lost", u"PROCESS", u"", u"", nullptr, 0), KV_E_CLOSED);
  EXPECT_EQ(directory_.sent.size(), 3u);
  for (char16_t const* key : {u"Refused/PROCESS", u"Lost/PROCESS"}) {
    EXPECT_EQ(UniversalAdsManager::Current()->FindKovraAd(key), nullptr);
  }

  // Its last release removes the alias as well as its own name.
  directory_.sent.clear();
  first->Release();
  // Aliases go first and the service's own name last. The second service still holds the shared
  // manager, so Current() can be used after this release.
  ASSERT_EQ(directory_.sent.size(), 2u);
  EXPECT_EQ(directory_.sent[0], OldEntry(0x02, "Alias", "PROCESS", port, "a", "b", {}));
  EXPECT_EQ(directory_.sent[1], OldEntry(0x02, "First", "PROCESS", port, "vn", "vt", {7}));
  EXPECT_EQ(UniversalAdsManager::Current()->FindKovraAd(u"Alias/PROCESS"), nullptr);
  second->Release();
}

TEST_F(Advertised, ANameAdvertisedAgainBelongsToTheLatestService) {
  IKovraAd* first = Kovra(u"Same", u"PROCESS", true);
  // Keys ignore case, so this is the same name as the first. Creating a service takes the name
  // over, whereas RegisterKovraAlias answers QX_E_OBJECT_ALREADY_EXISTS for a name held by another
  // service.
  IKovraAd* second = Kovra(u"same", u"process", true);
  ASSERT_TRUE(first && second);
  directory_.sent.clear();
  first->Release();
  EXPECT_TRUE(directory_.sent.empty()) << "the name is the second service's now";
  KovraAd* found = UniversalAdsManager::Current()->FindKovraAd(u"Same/PROCESS");
  EXPECT_EQ(found, static_cast<KovraAd*>(second));
  if (found != nullptr) found->Unlock();
  second->Release();
  ASSERT_EQ(directory_.sent.size(), 1u);
  EXPECT_EQ(directory_.sent[0][0], 0x02);
}

TEST_F(Advertised, OwnNameRemovedThroughAnAliasCallIsNotRemovedTwice) {
  IKovraAd* ad = Kovra(u"Svc", u"PROCESS");
  ASSERT_NE(ad, nullptr);
  directory_.sent.clear();
  // Name and type alone pick the entry, in any case: the null data here differs from the
  // registered 7 and the removal is still sent.
  EXPECT_EQ(ad->UnregisterKovraAlias(u"SVC", u"process", u"vn", u"vt", nullptr, 0), S_OK);
  EXPECT_EQ(directory_.sent.size(), 1u);
  EXPECT_EQ(directory_.lastSent()[0], 0x02);
  ad->Release();
  // The count stays at 1 because the release finds no name left to remove.
  EXPECT_EQ(directory_.sent.size(), 1u);
}

TEST_F(Advertised, NonKovraEntriesAndTheirRemovalRule) {
  struct Case {
    uint16_t slot;
    uint16_t port;
    size_t removals;  // removal is sent only for a service without a slot 1 port
  } const cases[] = {{2, 8080, 1}, {3, 21, 1}, {1, 80, 0}};
  for (Case const& c : cases) {
    directory_.sent.clear();
    IKovraAd* ad = NonKovra(c.slot, c.port);
    ASSERT_NE(ad, nullptr);
    ASSERT_EQ(directory_.sent.size(), 1u);
    EXPECT_EQ(directory_.sent[0], NewEntry(0x16, "Web", "HTTP", c.slot, c.port));
    ad->Release();
    // One request for the registration plus the expected removals: slot 2 gives 1 + 1 = 2, slot 1
    // gives 1 + 0 = 1.
    ASSERT_EQ(directory_.sent.size(), 1 + c.removals);
    if (c.removals != 0) {
      EXPECT_EQ(directory_.sent[1], NewEntry(0x17, "Web", "HTTP", c.slot, c.port));
    }
  }
  // A refused registration is never taken back.
  directory_.sent.clear();
  directory_.answers.push_back({0xFF, 0x05, 0x40, 0x00, 0x80});
  EXPECT_EQ(NonKovra(2, 8080, E_FAIL), nullptr);
  // A refused Kovra service sends a 0x02 entry after the refusal; here the registration stays the
  // only request.
  EXPECT_EQ(directory_.sent.size(), 1u);
}

TEST_F(Advertised, NonKovraAliasOfAKovraPort) {
  IKovraAd* ad = Kovra(u"Svc", u"PROCESS");
  ASSERT_NE(ad, nullptr);
  uint16_t const port = PortOf(ad);
  oru::INonKovraAd* nonKovra = nullptr;
  // The query adds a reference, which has to be dropped before ad->Release() so that the latter is
  // the last one and triggers the removals.
  ASSERT_EQ(ad->QueryInterface(IID_INONKOVRAAD, reinterpret_cast<void**>(&nonKovra)), S_OK);
  directory_.sent.clear();

  // The service has a port in slot 1 only, so the other slots are turned down before anything is
  // sent.
  EXPECT_EQ(nonKovra->registerNonKovraAlias(u"Web", u"HTTP", u"", u"", {}, 2), KV_E_NO_PORT);
  EXPECT_EQ(nonKovra->registerNonKovraAlias(u"Web", u"HTTP", u"", u"", {}, 4), KV_E_NO_PORT);
  EXPECT_TRUE(directory_.sent.empty());
  EXPECT_EQ(nonKovra->registerNonKovraAlias(u"Web", u"HTTP", u"", u"", {}, 1), S_OK);
  EXPECT_EQ(directory_.lastSent(), NewEntry(0x16, "Web", "HTTP", 1, port));
  EXPECT_EQ(nonKovra->unregisterNonKovraAlias(u"Other", u"HTTP", u"", u"", {}, 1), S_OK);
  EXPECT_EQ(directory_.sent.size(), 1u);
  nonKovra->Release();

  // The release takes the entry back too.
  directory_.sent.clear();
  ad->Release();
  // The order differs from that of Kovra aliases: here the service's own name goes first and the
  // non-Kovra entry after it.
  ASSERT_EQ(directory_.sent.size(), 2u);
  EXPECT_EQ(directory_.sent[0][0], 0x02);
  EXPECT_EQ(directory_.sent[1], NewEntry(0x17, "Web", "HTTP", 1, port));
}

TEST_F(Advertised, InterfacesOfTheService) {
  IKovraAd* ad = NonKovra(1, 80);
  ASSERT_NE(ad, nullptr);
  // Each interface base can sit at its own address inside KovraAd, so the expected pointers are
  // made with static_cast. IUnknown has to give the same pointer as IKovraAd.
  struct Case {
    _GUID const* iid;
    void* face;
  } const cases[] = {
      {&IID_IUnknown, static_cast<IKovraAd*>(static_cast<KovraAd*>(ad))},
      {&IID_IKOVRAAD, static_cast<IKovraAd*>(static_cast<KovraAd*>(ad))},
      {&IID_IKOVRAATTRIBUTE, static_cast<IKovraAttribute*>(static_cast<KovraAd*>(ad))},
      {&IID_INONKOVRAAD, static_cast<oru::INonKovraAd*>(static_cast<KovraAd*>(ad))},
      {&IID_IKOVRASOCKET, nullptr},
  };
  for (Case const& c : cases) {
    // Starting from a non-null dummy shows that an unsupported interface clears the output.
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(ad->QueryInterface(*c.iid, &out), c.face != nullptr ? S_OK : E_NOINTERFACE);
    EXPECT_EQ(out, c.face);
    if (out != nullptr) ad->Release();
  }
  EXPECT_EQ(ad->SetTimeout(5), E_NOTIMPL);
  IKovraSockets* list = reinterpret_cast<IKovraSockets*>(1);
  EXPECT_EQ(ad->GetSockets(list), E_NOTIMPL);
  EXPECT_EQ(list, nullptr);
  // A service made by newNonKovraAd can't take a Kovra alias, even with a port in slot 1.
  EXPECT_EQ(ad->RegisterKovraAlias(u"A", u"B", u"", u"", nullptr, 0), E_FAIL);
  ad->Release();
}

// Number and Flag differ in the stored type, which matters because attributes reject a value of
// the wrong type.
VarData Number(double d) {
  VarData v;
  v.SetDouble(d);
  return v;
}
VarData Flag(bool b) {
  VarData v;
  v.SetBool(b);
  return v;
}

TEST_F(Advertised, AttributeTable) {
  IKovraAd* ad = Kovra(u"Svc", u"PROCESS");
  ASSERT_NE(ad, nullptr);
  auto* attributes = static_cast<IKovraAttribute*>(static_cast<KovraAd*>(ad));
  double const nan = std::numeric_limits<double>::quiet_NaN();
  // The rows share one service and run in order, so a rejected write has to leave the earlier
  // value: the flag written to the ping time-out still reads back 750. A disconnect time-out of 5
  // is raised to 10, 1e9 is cut to 1800000, fractions are dropped, and zero, negative numbers and
  // NaN become 0.
  struct Case {
    char16_t const* key;
    VarData value;
    int32_t set;
    double got;  // read back as a number (flags as 0/1); negative: not read
  } const cases[] = {
      {u"KOVRA_DISCONNECT_TIMEOUT", Number(5), S_OK, 10},
      {u"kovra_disconnect_timeout", Number(1e9), S_OK, 1800000},
      {u"KOVRA_DISCONNECT_TIMEOUT", Number(0), S_OK, 0},
      {u"KOVRA_DISCONNECT_TIMEOUT", Number(-3), S_OK, 0},
      {u"KOVRA_DISCONNECT_TIMEOUT", Number(nan), S_OK, 0},
      {u"KOVRA_DISCONNECT_TIMEOUT", Number(2500.9), S_OK, 2500},
      {u"KOVRA_PING_TIMEOUT", Number(1e300), S_OK, 4294967},
      {u"KOVRA_PING_TIMEOUT", Number(750), S_OK, 750},
      {u"KOVRA_PING_TIMEOUT", Flag(true), KV_E_ATTRIBUTE_TYPE, 750},
      {u"TRANSMIT_WINSIZE", Number(0), S_OK, 0},
      {u"TRANSMIT_WINSIZE", Number(500), S_OK, 500},
      {u"RECEIVE_WINSIZE", Number(-1), S_OK, 0},
      {u"RECEIVE_WINSIZE", Number(1e20), S_OK, 4294967295.0},
      {u"KOVRASOCK_COALESCING", Flag(false), S_OK, 0},
      {u"KOVRASOCK_COALESCING", Number(1), KV_E_ATTRIBUTE_TYPE, 0},
      {u"NO_SUCH_KEY", Number(1), KV_E_UNKNOWN_ATTRIBUTE, -1},
  };
  for (Case const& c : cases) {
    // Keys repeat in the table, so a failure is labelled with the row's index.
    EXPECT_EQ(attributes->SetAttribute(c.key, &c.value), c.set) << static_cast<int>(&c - cases);
    if (c.got < 0) continue;
    VarData out;
    ASSERT_EQ(attributes->GetAttribute(c.key, &out), S_OK);
    double d = -1;
    bool b = false;
    // A number makes GetBool fail and is read by GetDouble instead. If neither works d stays -1,
    // which no row that gets this far expects.
    if (out.GetBool(b)) d = b ? 1 : 0;
    else out.GetDouble(d);
    EXPECT_EQ(d, c.got) << static_cast<int>(&c - cases);
  }
  // Setting the disconnect time-out leaves the ping time-out alone.
  EXPECT_EQ(static_cast<KovraAd*>(ad)->PingTimeout(), 750u);
  ad->Release();
}

TEST_F(Advertised, AttributesOfServicesWithoutAManager) {
  VarData one = Number(1);
  VarData out;
  // Neither service has a manager; they differ in whether slot 1 has a port, which decides how far
  // an attribute call gets.
  IKovraAd* slot2 = NonKovra(2, 8080);
  IKovraAd* slot1 = NonKovra(1, 80);
  ASSERT_TRUE(slot2 && slot1);
  auto attributes = [](IKovraAd* ad) { return static_cast<IKovraAttribute*>(static_cast<KovraAd*>(ad)); };
  // No port in slot 1: checked first, for every key.
  EXPECT_EQ(attributes(slot2)->SetAttribute(u"KOVRA_PING_TIMEOUT", &one), E_NOTIMPL);
  EXPECT_EQ(attributes(slot2)->GetAttribute(u"NO_SUCH_KEY", &out), E_NOTIMPL);
  // No manager: the two time-outs can still be read.
  EXPECT_EQ(attributes(slot1)->SetAttribute(u"KOVRA_PING_TIMEOUT", &one), E_NOTIMPL);
  // With a slot 1 port the key is checked next, so an unknown one is reported as such. A known key
  // that needs the manager gives E_NOTIMPL.
  EXPECT_EQ(attributes(slot1)->GetAttribute(u"NO_SUCH_KEY", &out), KV_E_UNKNOWN_ATTRIBUTE);
  EXPECT_EQ(attributes(slot1)->GetAttribute(u"TRANSMIT_WINSIZE", &out), E_NOTIMPL);
  double d = -1;
  EXPECT_EQ(attributes(slot1)->GetAttribute(u"KOVRA_DISCONNECT_TIMEOUT", &out), S_OK);
  EXPECT_TRUE(out.GetDouble(d));
  // The defaults are 0 for disconnecting and 10000 for the ping; the refused write of 1 above left
  // no trace.
  EXPECT_EQ(d, 0);
  EXPECT_EQ(attributes(slot1)->GetAttribute(u"KOVRA_PING_TIMEOUT", &out), S_OK);
  EXPECT_TRUE(out.GetDouble(d));
  EXPECT_EQ(d, 10000);
  slot2->Release();
  slot1->Release();
}

}  // namespace
