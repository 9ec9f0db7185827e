#include "proto/frame.hpp"

#include <gtest/gtest.h>

namespace tovik::proto::frame {
namespace {

const common::Uuid kId = *common::Uuid::parse("00112233-4455-6677-8899-aabbccddeeff");

std::vector<std::uint8_t> input_of(std::size_t payload) {
  std::vector<std::uint8_t> bytes(payload, 'x');
  return encode_input(kId, 1, bytes);
}

std::string error_of(const std::vector<std::uint8_t>& m) {
  auto r = decode(m);
  if (r) return "<decoded>";
  EXPECT_EQ(r.error().code, ErrorCode::Internal);
  return r.error().message;
}

TEST(Frame, OutputIsEncodedByteForByte) {
  const std::vector<std::uint8_t> chunk{'h', 'i'};
  const auto frame = encode_output(kId, 1, 0x0102030405060708ull, chunk);
  const std::vector<std::uint8_t> expected{
      0x02, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff,
      0,    0,    0,    0,    0,    0,    0,    1,    1,    2,    3,    4,    5,    6,    7,    8,    'h', 'i'};
  EXPECT_EQ(frame, expected);

  auto back = decode(frame);
  ASSERT_TRUE(back);
  const auto& out = std::get<Output>(*back);
  EXPECT_EQ(out.session_id, kId);
  EXPECT_EQ(out.generation, 1u);
  EXPECT_EQ(out.seq, 0x0102030405060708ull);
  EXPECT_EQ(out.bytes, chunk);

  auto view = decode_output(frame);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->session_id, kId);
  EXPECT_EQ(view->generation, 1u);
  EXPECT_EQ(view->seq, 0x0102030405060708ull);
  EXPECT_EQ(std::vector<std::uint8_t>(view->bytes.begin(), view->bytes.end()), chunk);
  EXPECT_EQ(view->bytes.data(), frame.data() + kOutputHeader);  // in place
}

TEST(Frame, InputDecodesAtItsLimits) {
  for (std::size_t payload : {std::size_t{0}, std::size_t{1}, kMaxInputPayload}) {
    auto r = decode(input_of(payload));
    ASSERT_TRUE(r) << payload;
    const auto& in = std::get<Input>(*r);
    EXPECT_EQ(in.session_id, kId);
    EXPECT_EQ(in.generation, 1u);
    EXPECT_EQ(in.bytes.size(), payload);
  }
}

TEST(Frame, RefusesBadFramesWithExactTexts) {
  std::vector<std::uint8_t> short_input = input_of(0);
  short_input.pop_back();
  std::vector<std::uint8_t> short_output = encode_output(kId, 1, 1, {});
  short_output.pop_back();
  std::vector<std::uint8_t> big_output = encode_output(kId, 1, 1, std::vector<std::uint8_t>(kMaxFrame - 33));

  EXPECT_EQ(error_of({}), "empty binary frame");
  EXPECT_EQ(error_of(short_input), "truncated input frame header");
  EXPECT_EQ(error_of(short_output), "truncated output frame header");
  EXPECT_EQ(error_of(input_of(kMaxInputPayload + 1)), "input payload exceeds 65536-byte limit");
  EXPECT_EQ(error_of({0x00}), "unknown binary frame kind 0x00");
  EXPECT_EQ(error_of({0x03, 1, 2}), "unknown binary frame kind 0x03");
  EXPECT_EQ(error_of({0x7f}), "unknown binary frame kind 0x7f");
  EXPECT_EQ(error_of({0xff}), "unknown binary frame kind 0xff");

  EXPECT_TRUE(decode(big_output));  // exactly at the frame limit
  EXPECT_TRUE(decode_output(big_output));
  big_output.push_back(0);
  EXPECT_EQ(error_of(big_output), "binary frame exceeds 262144-byte limit");

  EXPECT_EQ(decode_output(short_output).error().message, "truncated output frame header");
  EXPECT_EQ(decode_output(input_of(0)).error().message, "not an output frame");
  EXPECT_EQ(decode_output({}).error().message, "not an output frame");
  EXPECT_EQ(decode_output(big_output).error().message, "binary frame exceeds 262144-byte limit");
}

}  // namespace
}  // namespace tovik::proto::frame
