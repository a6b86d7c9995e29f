/*
 * Pins the JSON text of the updater's records byte for byte, so a renamed key, a changed field
 * order or a different rule for empty values fails here. Encode turns a filled struct into text
 * that is compared with a literal. For the records that are also read back, Decode fills a fresh
 * struct from text and the fields are compared one by one. The cases share no state and touch no
 * files.
 */
#include "internal/updater/records.h"

#include <gtest/gtest.h>

#include "internal/releases/decode.h"
#include "internal/releases/encode.h"

namespace updater {
namespace {

using releases::Decode;
using releases::Encode;

TEST(Records, ProgressIsWrittenCompactWithZeroCounts) {
  EXPECT_EQ(Encode(Progress{.State = "checking"}), R"({"state":"checking","downloaded":0,"total":0})");
  EXPECT_EQ(Encode(Progress{.State = "downloading", .Downloaded = 512, .Total = -1}),
            R"({"state":"downloading","downloaded":512,"total":-1})");
}

TEST(Records, ErrorResultKeepsSequenceAndLeavesOutEmptyFields) {
  // State and sequence are written even when empty or zero; directory, build, entrypoint and
  // message lose their key when empty.
  EXPECT_EQ(Encode(Result{.State = "error", .Message = "Could not protect the running installation."}),
            R"({"state":"error","sequence":0,"message":"Could not protect the running installation."})");
  EXPECT_EQ(Encode(Result{}), R"({"state":"","sequence":0})");
}

TEST(Records, ReadyResultCarriesEveryFieldInOrder) {
  const Result ready{.State = "ready",
                     .Directory = "C:\\Users\\a\\versions\\7-0123456789abcdef",
                     .Sequence = 7,
                     .Build = "b-7",
                     .Entrypoint = "Quellstorm.exe"};
  // In the raw literal each doubled backslash is JSON's escape for the single one that Directory
  // holds.
  EXPECT_EQ(Encode(ready),
            R"({"state":"ready","directory":"C:\\Users\\a\\versions\\7-0123456789abcdef","sequence":7,)"
            R"("build":"b-7","entrypoint":"Quellstorm.exe"})");
}

TEST(Records, ActiveRecordWithoutPreviousHasNoPreviousKeyAndReadsBackEmpty) {
  const record active{.Signed = {"{\"k\":1}"}, .Pending = true};
  const std::string text = Encode(active);
  // Signed bytes travel as padded base64: the 7 bytes of {"k":1} become 12 characters ending in
  // "==".
  EXPECT_EQ(text, R"({"signed":"eyJrIjoxfQ==","pending":true,"attempted":false})");
  record back;
  ASSERT_TRUE(Decode(text, back).has_value());
  EXPECT_EQ(back.Signed, active.Signed);
  EXPECT_TRUE(back.Previous.empty());
  EXPECT_TRUE(back.Pending);
  EXPECT_FALSE(back.Attempted);
}

TEST(Records, ActiveRecordWithPreviousRoundTrips) {
  // The explicit length 3 matters: without it the string would end at its leading zero byte and be
  // empty.
  const record active{.Signed = {std::string("\x00\xff\x10", 3)}, .Previous = {"ab"}, .Attempted = true};
  const std::string text = Encode(active);
  EXPECT_EQ(text, R"({"signed":"AP8Q","previous":"YWI=","pending":false,"attempted":true})");
  record back;
  ASSERT_TRUE(Decode(text, back).has_value());
  EXPECT_EQ(back.Signed, active.Signed);
  EXPECT_EQ(back.Previous, active.Previous);
  EXPECT_TRUE(back.Attempted);
}

// An empty Signed keeps its key with null, whereas an empty Previous loses its key altogether.
TEST(Records, EmptySignedIsWrittenAsNull) {
  EXPECT_EQ(Encode(record{}), R"({"signed":null,"pending":false,"attempted":false})");
}

TEST(Records, SeenRecordRoundTrips) {
  // The sequence is 2^53 - 1, and must come back without rounding.
  const seenRecord seen{.Sequence = 9007199254740991, .Hash = std::string(64, 'a')};
  const std::string text = Encode(seen);
  EXPECT_EQ(text, R"({"sequence":9007199254740991,"hash":")" + std::string(64, 'a') + R"("})");
  seenRecord back;
  ASSERT_TRUE(Decode(text, back).has_value());
  EXPECT_EQ(back.Sequence, seen.Sequence);
  EXPECT_EQ(back.Hash, seen.Hash);
}

TEST(Records, InitialReceiptPutsReadyBeforeToken) {
  EXPECT_EQ(Encode(InitialReceipt{.Token = "00ff"}), R"({"ready":false,"token":"00ff"})");
}

TEST(Records, ReceiptFromTheGameIsReadWithOrWithoutPid) {
  LaunchReceipt receipt;
  ASSERT_TRUE(Decode(R"({"token":"ab","ready":true,"pid":4242})", receipt).has_value());
  EXPECT_EQ(receipt.Token, "ab");
  EXPECT_TRUE(receipt.Ready);
  EXPECT_EQ(receipt.PID, 4242);

  // A fresh struct, so that the 0 cannot be hidden by the 4242 read above.
  LaunchReceipt without;
  ASSERT_TRUE(Decode(R"({"ready":true,"token":"ab"})", without).has_value());
  EXPECT_EQ(without.PID, 0);

  // An unknown key fails the whole decode, even with the known fields well formed.
  LaunchReceipt extra;
  EXPECT_FALSE(Decode(R"({"token":"ab","ready":true,"game":1})", extra).has_value());
}

TEST(Records, MessagesAreEscapedForHtmlAndLineSeparators) {
  const Result result{.State = "error", .Message = "a<b>&c\u2028\u2029\"\\\n\x01"};
  EXPECT_EQ(Encode(result),
            R"({"state":"error","sequence":0,"message":"a\u003cb\u003e\u0026c\u2028\u2029\"\\\n\u0001"})");
}

}  // namespace
}  // namespace updater
