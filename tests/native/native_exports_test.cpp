/*
 * Pins the version string the library reports and how raw config bytes become valid UTF-8 text.
 */
#include <gtest/gtest.h>

#include "native/native_exports.h"

namespace vantor {
namespace {

TEST(NativeExports, BuildInfoHasFourNumbers) {
  EXPECT_EQ(NativeExports::BuildBuildInfo("1.0.0.0"), "Vantor.Factor.Native/1.0.0.0");
  EXPECT_EQ(NativeExports::BuildBuildInfo("2.1"), "Vantor.Factor.Native/2.1.0.0");
  EXPECT_EQ(NativeExports::BuildBuildInfo("1.2.3.4.5"), "Vantor.Factor.Native/1.2.3.4");
  EXPECT_EQ(NativeExports::BuildBuildInfo(""), "Vantor.Factor.Native/0.0.0.0");
  EXPECT_EQ(NativeExports::BuildBuildInfo("dev"), "Vantor.Factor.Native/0.0.0.0");
}

TEST(NativeExports, ConfigTextReplacesInvalidUtf8) {
  // A null pointer reads as empty text and is not an error.
  EXPECT_EQ(NativeExports::ConfigText(nullptr), "");
  EXPECT_EQ(NativeExports::ConfigText("{\"a\": \"\xC3\xA9\"}"), "{\"a\": \"\xC3\xA9\"}");
  // A lone continuation byte, a truncated sequence and an encoded surrogate each become U+FFFD per byte.
  EXPECT_EQ(NativeExports::ConfigText("a\x80" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(NativeExports::ConfigText("\xC3"), "\xEF\xBF\xBD");
  EXPECT_EQ(NativeExports::ConfigText("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

}  // namespace
}  // namespace vantor
