#include "platform/Module.h"

#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

int gSymbolInThisExecutable = 42;

std::string RealPath(const std::string& p) {
  char* r = realpath(p.c_str(), nullptr);
  std::string s = r ? r : "";
  free(r);
  return s;
}

TEST(Module, SymbolsOfTheTestExecutableNameIt) {
  const std::string exe = RealPath("/proc/self/exe");
  ASSERT_FALSE(exe.empty());
  EXPECT_EQ(RealPath(platform::ModulePathOf(&gSymbolInThisExecutable)), exe);
  EXPECT_EQ(RealPath(platform::ModulePathOf(reinterpret_cast<const void*>(&RealPath))), exe);
  const std::string folder = platform::ModuleFolderOf(&gSymbolInThisExecutable);
  ASSERT_FALSE(folder.empty());
  EXPECT_EQ(folder.back(), '/');
  EXPECT_EQ(RealPath(folder) + "/", exe.substr(0, exe.rfind('/') + 1));
}

TEST(Module, AddressesOutsideAnyModuleGiveNothing) {
  EXPECT_EQ(platform::ModulePathOf(nullptr), "");
  EXPECT_EQ(platform::ModuleFolderOf(nullptr), "");
  void* heap = std::malloc(64);
  EXPECT_EQ(platform::ModulePathOf(heap), "");
  std::free(heap);
}

TEST(Module, LoadsALibraryAndFindsItsSymbols) {
  platform::DynamicLibrary lib;
  ASSERT_TRUE(lib.Open(u"libm.so.6")) << lib.Error();
  auto cosine = lib.Function<double (*)(double)>("cos");
  ASSERT_NE(cosine, nullptr) << lib.Error();
  EXPECT_EQ(cosine(0.0), 1.0);

  // The symbol's module is the library, by its full path.
  const std::string path = platform::ModulePathOf(reinterpret_cast<const void*>(cosine));
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(path.front(), '/');
  EXPECT_EQ(path.substr(path.rfind('/') + 1), "libm.so.6");
  EXPECT_EQ(access(path.c_str(), R_OK), 0);

  EXPECT_EQ(lib.Symbol("no_such_symbol_in_libm"), nullptr);
  EXPECT_NE(lib.Error().find("no_such_symbol_in_libm"), std::string::npos) << lib.Error();

  // Opening by the full path found above gives the same library.
  platform::DynamicLibrary again;
  ASSERT_TRUE(again.Open(path)) << again.Error();
  EXPECT_EQ(again.Symbol("cos"), reinterpret_cast<void*>(cosine));
  platform::DynamicLibrary moved = std::move(again);
  EXPECT_FALSE(again.IsOpen());
  EXPECT_TRUE(moved.IsOpen());
}

TEST(Module, FailuresCarryTheLoadersText) {
  platform::DynamicLibrary lib;
  EXPECT_FALSE(lib.Open("/nonexistent/libvemo_missing.so"));
  EXPECT_FALSE(lib.IsOpen());
  EXPECT_NE(lib.Error().find("libvemo_missing.so"), std::string::npos) << lib.Error();
  EXPECT_EQ(lib.Symbol("cos"), nullptr);
  EXPECT_FALSE(lib.Error().empty());
  EXPECT_FALSE(lib.Open(""));
  EXPECT_FALSE(lib.Error().empty());
}

}  // namespace
