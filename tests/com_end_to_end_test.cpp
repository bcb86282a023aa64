// The whole road through the binary interface on a real machine root:
// `quenlor init`, `quenlor regsvr`, the plain C client (vtable and Invoke
// for all eight operations), `quenlor unregsvr`, and the C client again.
#include <gtest/gtest.h>

#include <string>

#include "quenlor/version.hpp"
#include "tests/com_support.h"
#include "tests/support/temp_root.h"

namespace quenlor {
namespace {

int Sh(const std::string& command, std::string* output) { return testing::Run(command, output); }
using testing::TempRoot;

std::string In(const TempRoot& root, const std::string& program, const std::string& args) {
  return "QUENLOR_ROOT='" + root.path() + "' '" + program + "' " + args;
}

TEST(ComEndToEnd, CClientAfterRegistrationAndAfterUnregistration) {
  TempRoot root;
  const std::string client = QUENLOR_BINARY_DIR "/com_c_client";
  std::string out;
  ASSERT_EQ(Sh(In(root, testing::kQuenlorBinary, "init"), &out), 0) << out;
  // Before registration the class is unknown.
  EXPECT_EQ(Sh(In(root, client, "unregistered"), &out), 0) << out;
  ASSERT_EQ(Sh(In(root, testing::kQuenlorBinary, "regsvr"), &out), 0) << out;
  EXPECT_NE(out.find("succeeded"), std::string::npos) << out;
  EXPECT_EQ(Sh(In(root, client, "registered"), &out), 0) << out;
  ASSERT_EQ(Sh(In(root, testing::kQuenlorBinary, "unregsvr " + testing::kComponentPath), &out), 0)
      << out;
  EXPECT_EQ(Sh(In(root, client, "unregistered"), &out), 0) << out;
}

TEST(ComEndToEnd, RegsvrRefusesWhatIsNotASelfRegisteringComponent) {
  TempRoot root;
  root.Write("plain.so", "not an ELF file");
  std::string out;
  EXPECT_EQ(Sh(In(root, testing::kQuenlorBinary, "regsvr '" + (root / "plain.so") + "'"), &out), 1);
  EXPECT_NE(out.find("not marked as self-registering"), std::string::npos) << out;
  // The runtime library is a real ELF library, but carries no mark.
  EXPECT_EQ(Sh(In(root, testing::kQuenlorBinary, "regsvr " QUENLOR_BINARY_DIR "/libquenlor_com.so"),
               &out),
            1);
  EXPECT_NE(out.find("not marked as self-registering"), std::string::npos) << out;
  EXPECT_EQ(Sh(In(root, testing::kQuenlorBinary, "regsvr /nonexistent/libQuenlor.so"), &out), 1);
  EXPECT_FALSE(std::filesystem::exists(root / "registry"));

  // A failing registration reports its code: the registry path is a file.
  root.Write("registry", "in the way");
  EXPECT_EQ(Sh(In(root, testing::kQuenlorBinary, "regsvr"), &out), 1);
  EXPECT_NE(out.find("0x80040201"), std::string::npos) << out;
}

TEST(ComEndToEnd, TypelibPrintsTheInterface) {
  std::string out;
  ASSERT_EQ(Sh("'" + testing::kQuenlorBinary + "' typelib " + testing::kComponentPath, &out), 0)
      << out;
  for (const char* expected :
       {"library Quenlor", "version(" QUENLOR_VERSION_MAJOR_MINOR ")", "interface _Users : IDispatch", "dual",
        "[id(0x60030006)]",
        "HRESULT CheckUser([in] BSTR vName, [in] BSTR vPassword, "
        "[out, retval] long* result);",
        "[in, out] SAFEARRAY(short)* vA", "coclass Users", "[default] interface _Users;"}) {
    EXPECT_NE(out.find(expected), std::string::npos) << expected << "\n" << out;
  }
  EXPECT_EQ(Sh("'" + testing::kQuenlorBinary + "' typelib " QUENLOR_BINARY_DIR "/libquenlor_com.so",
               &out),
            1);
}

}  // namespace
}  // namespace quenlor
