/*
 * Checks two helpers for a systemd unit: one builds the unit's object path from its name, and one
 * reads a PropertiesChanged dictionary to tell whether the unit has stopped.
 */
#include "cv/app/unit_state.hpp"

#include <gtest/gtest.h>

namespace {

// The changed properties of one PropertiesChanged, with ActiveState set to `state`.
GVariant* changed(const char* state) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
  // SubState is always added, so a change without ActiveState is still a non-empty dictionary and
  // only the missing key is tested.
  g_variant_builder_add(&b, "{sv}", "SubState", g_variant_new_string("dead"));
  if (state) g_variant_builder_add(&b, "{sv}", "ActiveState", g_variant_new_string(state));
  // The builder's result is floating; ref_sink turns it into a full reference, which stopped()
  // releases with its single unref.
  return g_variant_ref_sink(g_variant_builder_end(&b));
}

bool stopped(const char* state) {
  GVariant* v = changed(state);
  const bool out = cv::app::unit_stopped(v);
  g_variant_unref(v);
  return out;
}

TEST(UnitState, PathIsTheManagersEscapedName) {
  // Each character other than a letter or digit becomes "_" followed by its two hex digits, so "."
  // becomes "_2e".
  EXPECT_EQ(cv::app::unit_object_path("corvane.service"), "/org/freedesktop/systemd1/unit/corvane_2eservice");
  EXPECT_EQ(cv::app::unit_object_path("a-b@1.service"), "/org/freedesktop/systemd1/unit/a_2db_401_2eservice");
  // A leading digit is escaped as well, so "1x" starts with "_31" even though digits are otherwise
  // kept.
  EXPECT_EQ(cv::app::unit_object_path("1x"), "/org/freedesktop/systemd1/unit/_31x");
}

TEST(UnitState, LeavingActiveIsAStop) {
  // Among the tested states only active and reloading count as still running; even activating
  // counts as a stop.
  for (const char* s : {"deactivating", "inactive", "failed", "activating"}) EXPECT_TRUE(stopped(s)) << s;
  for (const char* s : {"active", "reloading"}) EXPECT_FALSE(stopped(s)) << s;
  // A change that does not name the state says nothing about it.
  EXPECT_FALSE(stopped(nullptr));
  // A null dictionary is accepted and reads as not stopped.
  EXPECT_FALSE(cv::app::unit_stopped(nullptr));
}

}  // namespace
