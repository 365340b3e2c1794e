// A host process may have set a locale with a decimal comma, for C and for
// C++. Reading and writing numbers must not notice.
#include <gtest/gtest.h>

#include <clocale>
#include <locale>
#include <string>

#include "StoreTest.h"
#include "TestFiles.h"
#include "leanobj/LeanOBJ.h"
#include "leanobj/Store.h"
#include "leanobj/line/VertexLine.h"

namespace {

struct DecimalComma : std::numpunct<char> {
  char do_decimal_point() const override { return ','; }
  char do_thousands_sep() const override { return '.'; }
  std::string do_grouping() const override { return "\3"; }
};

class CommaLocale : public corvalen_test::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    saved_cpp_ = std::locale::global(
        std::locale(std::locale::classic(), new DecimalComma));
    const char* c = std::setlocale(LC_ALL, nullptr);
    saved_c_ = c != nullptr ? c : "C";
    for (const char* name :
         {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "German_Germany.1252"}) {
      if (std::setlocale(LC_ALL, name) != nullptr) {
        c_locale_set_ = true;
        break;
      }
    }
  }
  void TearDown() override {
    std::setlocale(LC_ALL, saved_c_.c_str());
    std::locale::global(saved_cpp_);
    StoreTest::TearDown();
  }
  std::locale saved_cpp_;
  std::string saved_c_;
  bool c_locale_set_ = false;
};

TEST_F(CommaLocale, NumbersStillUseAPointAndNoGrouping) {
  if (!c_locale_set_) {
    // The C++ locale is set all the same; report what was not covered.
    std::printf("note: no decimal-comma C locale installed; C++ locale only\n");
  }
  EXPECT_EQ(leanobj::RewrittenVertexLine("v 1234.5 -0.25 12345678", 1),
            "v 1234.5 -0.25 1.23457e+07");
  corvalen_test::WriteBytes(Path("in.obj"), "v 1.5 2000.25 3\n");
  ASSERT_TRUE(LeanReadOBJ(Path("in.obj").c_str(), 2));
  ASSERT_TRUE(LeanWriteOBJ(Path("out.obj").c_str()));
  const std::string end(leanobj::LineEndText(leanobj::kPlatformLineEnds));
  EXPECT_EQ(corvalen_test::ReadBytes(Path("out.obj")),
            std::string(leanobj::kHeaderLine) + end + "v 3 4000.5 6" + end);
}

}  // namespace
