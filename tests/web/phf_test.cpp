/*
 * Tests the perfect hash behind the embedded file table: the 128-bit keyed hash siphash13_128 of a
 * path, how hash_path splits that hash, the number of buckets for a number of files, and slot
 * placement through the displacement pairs of each bucket. Fixed expected values pin the hash and
 * the layout. A released file list checks that the reference pairs give every path its own slot.
 * An empty map must find nothing.
 */
#include <gtest/gtest.h>

#include <array>
#include <set>

#include "cv/web/embedded.hpp"

namespace cv::web {
namespace {

// Key of the reference table; every fixed value in this file depends on it.
constexpr std::uint64_t kKey = 0xe207de9eb6020399ULL;

// The displacement pairs of a 96-file table built with kKey.
constexpr std::array<Displacement, 20> kPairs = {{{1, 51}, {0, 7},   {0, 6},   {1, 0},   {0, 29},
                                                  {19, 56}, {0, 4},  {0, 78},  {0, 12},  {8, 27},
                                                  {0, 1},  {0, 4},   {6, 18},  {3, 5},   {16, 28},
                                                  {10, 85}, {0, 19}, {20, 43}, {0, 77},  {24, 61}}};

// The test expects g to be the high 32 bits of h1, f1 its low 32 bits, and f2 the low 32 bits of
// h2. The bucket is g modulo the 20 pairs: 17 for "/index.html", whose pair then sends slot_for to
// slot 89 of 96.
TEST(PathHash, KnownValuesAndSlots) {
  struct Case {
    const char* path;
    std::uint64_t h1, h2;
    std::uint32_t bucket;
    std::size_t slot;
  };
  const Case cases[] = {
      {"/index.html", 0x67e90f015ba0187fULL, 0x8e34b778be836062ULL, 17, 89},
      {"/bubble.html", 0xde1803fcabaf26ceULL, 0x5682144d19d77501ULL, 16, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const auto [h1, h2] = siphash13_128(0, kKey, c.path);
    EXPECT_EQ(h1, c.h1);
    EXPECT_EQ(h2, c.h2);
    const PathHash h = hash_path(c.path, kKey);
    EXPECT_EQ(h.g, static_cast<std::uint32_t>(c.h1 >> 32));
    EXPECT_EQ(h.f1, static_cast<std::uint32_t>(c.h1));
    EXPECT_EQ(h.f2, static_cast<std::uint32_t>(c.h2));
    EXPECT_EQ(h.g % kPairs.size(), c.bucket);
    EXPECT_EQ(slot_for(h, kPairs, 96), c.slot);
  }
}

// There are 95 paths for 96 slots, so exactly one slot must stay empty and no two paths may share
// one.
TEST(PathHash, ReferenceTableGivesEveryPathItsOwnSlot) {
  // Paths of a released 96-file web interface laid out with kKey and kPairs (one file, renamed
  // since, is left out): each must land in a slot of its own.
  const char* const paths[] = {
    "/assets/Admin-CnWyjq5e.js", "/assets/Api-BTOCV9g5.js", "/assets/ConsoleSwitcher-BYYO8v-L.js",
    "/assets/ConsoleSwitcher-DLVrwanO.css", "/assets/Jobs-D1DF_7vF.js",
    "/assets/KaTeX_AMS-Regular-BQhdFMY1.woff2", "/assets/KaTeX_AMS-Regular-DMm9YOAa.woff",
    "/assets/KaTeX_AMS-Regular-DRggAlZN.ttf", "/assets/KaTeX_Caligraphic-Bold-ATXxdsX0.ttf",
    "/assets/KaTeX_Caligraphic-Bold-BEiXGLvX.woff", "/assets/KaTeX_Caligraphic-Bold-Dq_IR9rO.woff2",
    "/assets/KaTeX_Caligraphic-Regular-CTRA-rTL.woff", "/assets/KaTeX_Caligraphic-Regular-Di6jR-x-.woff2",
    "/assets/KaTeX_Caligraphic-Regular-wX97UBjC.ttf", "/assets/KaTeX_Fraktur-Bold-BdnERNNW.ttf",
    "/assets/KaTeX_Fraktur-Bold-BsDP51OF.woff", "/assets/KaTeX_Fraktur-Bold-CL6g_b3V.woff2",
    "/assets/KaTeX_Fraktur-Regular-CB_wures.ttf", "/assets/KaTeX_Fraktur-Regular-CTYiF6lA.woff2",
    "/assets/KaTeX_Fraktur-Regular-Dxdc4cR9.woff", "/assets/KaTeX_Main-Bold-Cx986IdX.woff2",
    "/assets/KaTeX_Main-Bold-Jm3AIy58.woff", "/assets/KaTeX_Main-Bold-waoOVXN0.ttf",
    "/assets/KaTeX_Main-BoldItalic-DxDJ3AOS.woff2", "/assets/KaTeX_Main-BoldItalic-DzxPMmG6.ttf",
    "/assets/KaTeX_Main-BoldItalic-SpSLRI95.woff", "/assets/KaTeX_Main-Italic-3WenGoN9.ttf",
    "/assets/KaTeX_Main-Italic-BMLOBm91.woff", "/assets/KaTeX_Main-Italic-NWA7e6Wa.woff2",
    "/assets/KaTeX_Main-Regular-B22Nviop.woff2", "/assets/KaTeX_Main-Regular-Dr94JaBh.woff",
    "/assets/KaTeX_Main-Regular-ypZvNtVU.ttf", "/assets/KaTeX_Math-BoldItalic-B3XSjfu4.ttf",
    "/assets/KaTeX_Math-BoldItalic-CZnvNsCZ.woff2", "/assets/KaTeX_Math-BoldItalic-iY-2wyZ7.woff",
    "/assets/KaTeX_Math-Italic-DA0__PXp.woff", "/assets/KaTeX_Math-Italic-flOr_0UB.ttf",
    "/assets/KaTeX_Math-Italic-t53AETM-.woff2", "/assets/KaTeX_SansSerif-Bold-CFMepnvq.ttf",
    "/assets/KaTeX_SansSerif-Bold-D1sUS0GD.woff2", "/assets/KaTeX_SansSerif-Bold-DbIhKOiC.woff",
    "/assets/KaTeX_SansSerif-Italic-C3H0VqGB.woff2", "/assets/KaTeX_SansSerif-Italic-DN2j7dab.woff",
    "/assets/KaTeX_SansSerif-Italic-YYjJ1zSn.ttf", "/assets/KaTeX_SansSerif-Regular-BNo7hRIc.ttf",
    "/assets/KaTeX_SansSerif-Regular-CS6fqUqJ.woff", "/assets/KaTeX_SansSerif-Regular-DDBCnlJ7.woff2",
    "/assets/KaTeX_Script-Regular-C5JkGWo-.ttf", "/assets/KaTeX_Script-Regular-D3wIWfF6.woff2",
    "/assets/KaTeX_Script-Regular-D5yQViql.woff", "/assets/KaTeX_Size1-Regular-C195tn64.woff",
    "/assets/KaTeX_Size1-Regular-Dbsnue_I.ttf", "/assets/KaTeX_Size1-Regular-mCD8mA8B.woff2",
    "/assets/KaTeX_Size2-Regular-B7gKUWhC.ttf", "/assets/KaTeX_Size2-Regular-Dy4dx90m.woff2",
    "/assets/KaTeX_Size2-Regular-oD1tc_U0.woff", "/assets/KaTeX_Size3-Regular-CTq5MqoE.woff",
    "/assets/KaTeX_Size3-Regular-DgpXs0kz.ttf", "/assets/KaTeX_Size4-Regular-BF-4gkZK.woff",
    "/assets/KaTeX_Size4-Regular-DWFBv043.ttf", "/assets/KaTeX_Size4-Regular-Dl5lxZxV.woff2",
    "/assets/KaTeX_Typewriter-Regular-C0xS9mPB.woff", "/assets/KaTeX_Typewriter-Regular-CO6r4hn1.woff2",
    "/assets/KaTeX_Typewriter-Regular-D3Ib7_Hf.ttf", "/assets/Landing-DL7q5Bph.js",
    "/assets/LocalConsole-Cn4zRQJQ.js", "/assets/LocalShell-DEmrJ1qe.js", "/assets/Login-CbVitFcI.js",
    "/assets/NodeCard-ZAV9FI_S.js", "/assets/NodeDetail-CS7gHTXi.js", "/assets/NodeInfoDialog-BP5KSsbk.js",
    "/assets/Notifications-DHC0BOzC.js", "/assets/Settings-ByXPrJdj.js", "/assets/Table-BPoEeMkI.js",
    "/assets/TerminalView-6GBZ9nXN.css", "/assets/TerminalView-B3su6B-p.js",
    "/assets/VersionBadge-D2OHTKVA.js", "/assets/Workspace-DVMCps-4.js",
    "/assets/bubble-CSFwB2AZ.css", "/assets/bubble-CmvC4SpY.js", "/assets/deviceId-BhJcVtOI.js",
    "/assets/download-C-dJemig.js", "/assets/html2canvas.esm-CBrSDip1.js", "/assets/main-CLYtPBm4.css",
    "/assets/main-dYP8PcsG.js", "/assets/pdf-BnPRJEQ6.js", "/assets/pdf.worker.min-yatZIOMy.js",
    "/assets/usageFormat-2uxuyX6b.js", "/assets/useBubbleSessions-8GvC21aA.js",
    "/assets/useSimpleAppBar-DyBxeamp.js", "/bubble.html", "/favicon.png", "/icon.svg", "/index.html",
    "/logo.png",
  };
  // Guards the list itself, so a lost or added path fails here and not as a slot count mismatch.
  ASSERT_EQ(std::size(paths), 95u);
  std::set<std::size_t> slots;
  // Distinct slots are counted through the set; any collision makes it smaller than 95.
  for (const char* p : paths) slots.insert(slot_for(hash_path(p, kKey), kPairs, 96));
  EXPECT_EQ(slots.size(), 95u);
}

TEST(PathHash, MessageLengthsAcrossBlockBoundaries) {
  // Every tail length 0..7 and a whole extra block: equal inputs agree, one changed byte or one
  // extra byte changes the hash.
  std::string s;
  // s grows by one letter per pass ("", "a", "ab", ...), so lengths 0 to 17 are checked, up to two
  // whole 8-byte blocks plus a one-byte tail.
  for (int len = 0; len <= 17; ++len) {
    const auto a = siphash13_128(0, kKey, s);
    // The same input must always give the same pair of halves.
    EXPECT_EQ(a, siphash13_128(0, kKey, s));
    std::string longer = s + "x";
    EXPECT_NE(a, siphash13_128(0, kKey, longer)) << len;
    if (!s.empty()) {
      std::string changed = s;
      // Flipping the low bit of the last byte checks that tail bytes enter the hash.
      changed.back() ^= 1;
      EXPECT_NE(a, siphash13_128(0, kKey, changed)) << len;
    }
    s.push_back(static_cast<char>('a' + len));
  }
  // Changing the key by one must change the hash as well.
  EXPECT_NE(siphash13_128(0, kKey, "/index.html"), siphash13_128(0, kKey + 1, "/index.html"));
}

// The cases agree with rounding n / 5 up: 0 gives 0, 1 to 5 give 1, 6 gives 2, and 96 gives 20,
// the size of kPairs.
TEST(PathHash, BucketCount) {
  EXPECT_EQ(bucket_count(0), 0u);
  EXPECT_EQ(bucket_count(1), 1u);
  EXPECT_EQ(bucket_count(5), 1u);
  EXPECT_EQ(bucket_count(6), 2u);
  EXPECT_EQ(bucket_count(96), 20u);
}

// With no entries and no displacements, every lookup must answer null, including the one for the
// empty path.
TEST(PerfectHashMap, EmptyMapFindsNothing) {
  const PerfectHashMap<Bytes> empty{kKey, {}, {}};
  for (const char* p : {"/index.html", "/", ""}) EXPECT_EQ(find_entry(empty, p), nullptr) << p;
}

}  // namespace
}  // namespace cv::web
