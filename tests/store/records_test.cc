/*
 * Pins the JSON text of the store's records. One table pairs values with their exact encoding;
 * each value is encoded and compared, then the text is decoded and compared with the value, so a
 * change on either side of the format shows. Receipts from the game are only decoded, with and
 * without a pid.
 */
#include "internal/store/records.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "internal/releases/decode.h"
#include "internal/releases/encode.h"

namespace updater {
namespace {

using releases::Decode;
using releases::Encode;

TEST(Records, AreWrittenCompactInFieldOrderAndReadBackTheSame) {
  struct Case {
    // A variant lets one table hold all five record types; std::visit hands each value on with its
    // own type.
    std::variant<Progress, Result, record, seenRecord, InitialReceipt> value;
    std::string text;
  };
  // Byte strings are written as base64: the bytes 00 ff 10 split into the 6-bit values 0, 15, 60
  // and 16, which gives AP8Q. That case passes the length 3 because its first byte is zero and
  // would end a C string.
  const Case cases[] = {
      {Progress{.State = "checking"}, R"({"state":"checking","downloaded":0,"total":0})"},
      {Progress{.State = "downloading", .Downloaded = 512, .Total = -1},
       R"({"state":"downloading","downloaded":512,"total":-1})"},
      // The sequence is always written, empty texts never.
      {Result{}, R"({"state":"","sequence":0})"},
      {Result{.State = "error", .Message = "Could not protect the running installation."},
       R"({"state":"error","sequence":0,"message":"Could not protect the running installation."})"},
      {Result{.State = "ready",
              .Directory = "C:\\Users\\a\\versions\\7-0123456789abcdef",
              .Sequence = 7,
              .Build = "b-7",
              .Entrypoint = "Quellstorm.exe"},
       R"({"state":"ready","directory":"C:\\Users\\a\\versions\\7-0123456789abcdef","sequence":7,)"
       R"("build":"b-7","entrypoint":"Quellstorm.exe"})"},
      {Result{.State = "error", .Message = "a<b>&c\u2028\u2029\"\\\n\x01"},
       R"({"state":"error","sequence":0,"message":"a\u003cb\u003e\u0026c\u2028\u2029\"\\\n\u0001"})"},
      // An empty byte string is null, an empty previous release no key at all.
      {record{}, R"({"signed":null,"pending":false,"attempted":false})"},
      {record{.Signed = {"{\"k\":1}"}, .Pending = true},
       R"({"signed":"eyJrIjoxfQ==","pending":true,"attempted":false})"},
      {record{.Signed = {std::string("\x00\xff\x10", 3)}, .Previous = {"ab"}, .Attempted = true},
       R"({"signed":"AP8Q","previous":"YWI=","pending":false,"attempted":true})"},
      {seenRecord{.Sequence = 9007199254740991, .Hash = std::string(64, 'a')},
       R"({"sequence":9007199254740991,"hash":")" + std::string(64, 'a') + R"("})"},
      {InitialReceipt{.Token = "00ff"}, R"({"ready":false,"token":"00ff"})"},
  };
  for (const Case& c : cases) {
    std::visit(
        [&](const auto& value) {
          EXPECT_EQ(Encode(value), c.text);
          std::remove_cvref_t<decltype(value)> back;
          // A failed ASSERT leaves only the lambda, so the remaining cases still run.
          ASSERT_TRUE(Decode(c.text, back).has_value()) << c.text;
          EXPECT_TRUE(back == value) << c.text;
        },
        c.value);
  }
}

TEST(Records, ReceiptFromTheGameIsReadWithOrWithoutPid) {
  LaunchReceipt receipt;
  ASSERT_TRUE(Decode(R"({"token":"ab","ready":true,"pid":4242})", receipt).has_value());
  EXPECT_EQ(receipt.Token, "ab");
  EXPECT_TRUE(receipt.Ready);
  EXPECT_EQ(receipt.PID, 4242);

  // A fresh object, because reusing the first one could leave 4242 in PID.
  LaunchReceipt without;
  ASSERT_TRUE(Decode(R"({"ready":true,"token":"ab"})", without).has_value());
  EXPECT_EQ(without.PID, 0);

  LaunchReceipt extra;
  // An unknown key makes decoding fail; it is not skipped.
  EXPECT_FALSE(Decode(R"({"token":"ab","ready":true,"game":1})", extra).has_value());
}

}  // namespace
}  // namespace updater
