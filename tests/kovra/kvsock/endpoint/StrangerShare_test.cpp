// What datagrams to strangers may hold of an endpoint's send buffer: first-time strangers a
// quarter of it, requesters that ask again up to half, every cost for the hold time only; the
// host's own addresses are never reckoned. (How an endpoint uses it: stranger_test.cpp.)

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <vector>

#include "kovra/kvsock/endpoint/StrangerShare.h"

namespace {

constexpr uint32_t k_BUFFER = 100000;
constexpr uint32_t k_LENGTH = 12;  // a connect reply
constexpr uint32_t k_FIRST_FITS = (k_BUFFER / 4) / StrangerShare::Cost(k_LENGTH);
constexpr uint32_t k_ALL_FIT = (k_BUFFER / 2) / StrangerShare::Cost(k_LENGTH);
constexpr uint16_t k_PORT = 0x3412;

uint32_t Stranger(uint32_t n) { return htonl(0x0AD50000u + n); }  // 10.213.x.y

// Each case is a count of sends at one time (ms after the start) from one class of sender, and
// how many of them the share lets go.
struct Case {
  char const* what;
  uint32_t atMs;
  uint32_t firstTimers;  // strangers never seen before, each once
  uint32_t repeaters;    // requesters that asked twice
  uint32_t firstLet;
  uint32_t repeatLet;
};

TEST(StrangerShareTest, FirstTimersHoldAQuarterRepeatersUpToHalfAndTheCostsLastTheHoldTime) {
  Case const cases[] = {
      {"first-timers fill their quarter", 0, 1000, 0, k_FIRST_FITS, 0},
      {"requesters that asked again have the other quarter", 10, 0, 1000, 0, k_ALL_FIT - k_FIRST_FITS},
      {"both stay refused while the costs are held", StrangerShare::k_HOLD_MS - StrangerShare::k_SLICE_MS - 1, 10,
       10, 0, 0},
      {"the hold time over, all of it is free again", StrangerShare::k_HOLD_MS + StrangerShare::k_SLICE_MS, 1000, 1000,
       k_FIRST_FITS, k_ALL_FIT - k_FIRST_FITS},
  };
  StrangerShare share;
  share.SetBufferBytes(k_BUFFER);
  uint32_t next = 0;
  for (Case const& c : cases) {
    uint32_t const now = 1000000 + c.atMs;
    uint32_t firstLet = 0, repeatLet = 0;
    for (uint32_t i = 0; i < c.firstTimers; ++i) firstLet += share.Take(Stranger(++next), k_PORT, k_LENGTH, now);
    for (uint32_t i = 0; i < c.repeaters; ++i) {
      uint32_t const a = Stranger(++next);
      // Two requests before the reply goes (the first was refused during the flood).
      if (!share.Take(a, k_PORT, k_LENGTH, now)) {
        share.NoteRequest(a, k_PORT, now);
        repeatLet += share.Take(a, k_PORT, k_LENGTH, now);
      } else {
        ++firstLet;
      }
    }
    EXPECT_EQ(firstLet, c.firstLet) << c.what;
    EXPECT_EQ(repeatLet, c.repeatLet) << c.what;
    EXPECT_LE(share.HeldBytes(now), k_BUFFER / 2) << c.what;
    EXPECT_LE(share.HeldByFirstBytes(now), k_BUFFER / 4) << c.what;
  }
}

TEST(StrangerShareTest, ARequesterThatAsksAgainGetsInDuringAFloodAOneShotSourceDoesNot) {
  StrangerShare share;
  share.SetBufferBytes(k_BUFFER);
  uint32_t now = 5000000;
  // Asked before any refusal: not remembered yet, but its refused reply enters it.
  uint32_t const early = Stranger(1);
  share.NoteRequest(early, k_PORT, now);
  for (uint32_t i = 0; i < k_FIRST_FITS; ++i) ASSERT_TRUE(share.Take(Stranger(1000 + i), k_PORT, k_LENGTH, now));
  EXPECT_FALSE(share.Take(early, k_PORT, k_LENGTH, now));

  uint32_t const client = Stranger(2);
  uint32_t const oneShot = Stranger(3);
  share.NoteRequest(client, k_PORT, now);
  share.NoteRequest(oneShot, k_PORT, now);
  EXPECT_FALSE(share.Take(client, k_PORT, k_LENGTH, now));
  EXPECT_FALSE(share.Take(oneShot, k_PORT, k_LENGTH, now));

  // The connect machine's next tick, four seconds on, through a flood that keeps the first-time
  // part full all the while.
  for (uint32_t t = 0; t < 40; ++t) {
    now += 100;
    for (uint32_t i = 0; i < 200; ++i) {
      uint32_t const forged = Stranger(10000 + t * 200 + i);
      share.NoteRequest(forged, uint16_t(40000 + i), now);
      (void)share.Take(forged, uint16_t(40000 + i), k_LENGTH, now);
    }
  }
  EXPECT_FALSE(share.Take(oneShot, k_PORT, k_LENGTH, now)) << "never asked again";
  EXPECT_FALSE(share.Take(client, k_PORT + 1, k_LENGTH, now)) << "another port is another requester";
  share.NoteRequest(client, k_PORT, now);
  EXPECT_TRUE(share.Take(client, k_PORT, k_LENGTH, now));
  EXPECT_TRUE(share.Take(client, k_PORT, 1000, now)) << "and what its stream sends before it acknowledges";
  share.NoteRequest(early, k_PORT, now);
  EXPECT_TRUE(share.Take(early, k_PORT, k_LENGTH, now));

  // A request again only after the time remembered is a first request.
  uint32_t const late = Stranger(4);
  share.NoteRequest(late, k_PORT, now);
  EXPECT_FALSE(share.Take(late, k_PORT, k_LENGTH, now));
  now += StrangerShare::k_REMEMBER_MS;
  for (uint32_t i = 0; i < k_FIRST_FITS; ++i) (void)share.Take(Stranger(100000 + i), k_PORT, k_LENGTH, now);
  share.NoteRequest(late, k_PORT, now);
  EXPECT_FALSE(share.Take(late, k_PORT, k_LENGTH, now));
}

TEST(StrangerShareTest, PastHalfTheirPartFirstTimersGetOneDatagramPerAddressAtATime) {
  StrangerShare share;
  share.SetBufferBytes(k_BUFFER);
  uint32_t const now = 7000000;
  uint32_t const half = k_FIRST_FITS / 2;
  // Below half, one address may have several.
  for (uint32_t i = 0; i < half; ++i) ASSERT_TRUE(share.Take(Stranger(1), uint16_t(k_PORT + i), k_LENGTH, now));
  // Past it, a flood from a few forged addresses gets one more each ...
  uint32_t let = 0;
  for (uint32_t i = 0; i < 1000; ++i) let += share.Take(Stranger(2 + i % 5), uint16_t(40000 + i), k_LENGTH, now);
  EXPECT_EQ(let, 5u);
  EXPECT_FALSE(share.Take(Stranger(2), 1, k_LENGTH, now + StrangerShare::k_HOLD_MS - StrangerShare::k_SLICE_MS));
  // ... and a client from another address still finds room, also when the flood has just ended.
  EXPECT_TRUE(share.Take(Stranger(100), k_PORT, k_LENGTH, now + 1));
  EXPECT_TRUE(share.Take(Stranger(101), k_PORT, k_LENGTH, now + StrangerShare::k_SLICE_MS));
  // Once what an address held has gone, it may have one again.
  EXPECT_TRUE(share.Take(Stranger(2), 1, k_LENGTH, now + StrangerShare::k_HOLD_MS + StrangerShare::k_SLICE_MS));
}

TEST(StrangerShareTest, TheHostsOwnAddressesAreNeverReckoned) {
  StrangerShare share;
  share.SetBufferBytes(k_BUFFER);
  share.SetLocalAddresses({Stranger(7)});
  for (uint32_t i = 0; i < 4 * k_ALL_FIT; ++i) {
    ASSERT_TRUE(share.Take(Stranger(7), k_PORT, k_LENGTH, 0));
    ASSERT_TRUE(share.Take(htonl(0x7F000001u), k_PORT, k_LENGTH, 0));
  }
  EXPECT_EQ(share.HeldBytes(0), 0u);
}

}  // namespace
