// Standard output handed over as it comes, for decodes too long to hold whole.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <stdexcept>
#include <string>

#include "base/subprocess.hpp"

namespace {

using namespace base::subprocess;

TEST(SubprocessStream, HandsStandardOutputOverInPiecesAndKeepsNoneOfIt) {
  Options options;
  std::string seen;
  std::size_t pieces = 0;
  options.on_out = [&](std::string_view piece) {
    seen.append(piece);
    ++pieces;
  };
  const auto r = run({"sh", "-c", "head -c 700000 /dev/zero | tr '\\0' 'a'; printf done; echo oops >&2; exit 4"},
                     options);
  EXPECT_EQ(seen, std::string(700000, 'a') + "done");
  EXPECT_GT(pieces, 1u);
  EXPECT_TRUE(r.out.empty());
  EXPECT_EQ(r.err, "oops\n");
  EXPECT_EQ(r.exit_status, 4);
}

TEST(SubprocessStream, AThrowingReceiverEndsTheChildAndReachesTheCaller) {
  Options options;
  options.bounded = false;
  options.on_out = [](std::string_view) { throw std::runtime_error("receiver refused"); };
  const auto start = std::chrono::steady_clock::now();
  // The child would print forever: only the kill ends it.
  EXPECT_THROW(run({"sh", "-c", "while :; do echo x; done"}, options), std::runtime_error);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(SubprocessStream, AnUnboundedChildOutlivesTheDefaultTimeOut) {
  Options options;
  options.bounded = false;
  options.timeout = std::chrono::milliseconds(50);  // not consulted
  std::string seen;
  options.on_out = [&](std::string_view piece) { seen.append(piece); };
  const auto r = run({"sh", "-c", "sleep 0.4; printf late"}, options);
  EXPECT_EQ(seen, "late");
  EXPECT_EQ(r.exit_status, 0);
}

}  // namespace
