#pragma once
// A deadline for tests of code that could hang: a run past it fails the test
// and ends the process instead of hanging it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>

namespace test_support {

template <class Fn>
auto RunWithDeadline(const std::string& what, Fn&& fn, std::chrono::seconds limit = std::chrono::seconds(60)) {
  auto done = std::async(std::launch::async, std::forward<Fn>(fn));
  if (done.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << what << " did not finish within " << limit.count() << " s";
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(1);
  }
  return done.get();
}

}  // namespace test_support
