// A fixture for unit tests of the application stages: the settings and the
// form list are process state that only grows, so each test loads the
// settings lines it relies on and decodes a fresh form, in a temporary
// directory that is the working directory for the test's length. The root
// name is "form", so the record file is form.rec there.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PV_LSAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define PV_LSAN 1
#endif
#ifdef PV_LSAN
#include <sanitizer/lsan_interface.h>
#endif

#include "cgilib.h"
#include "myini.h"
#include "postvane.h"
#include "sini.h"
#include "testutil.h"

namespace pvtest {

class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static bool ready = false;
    if (!ready) {
      sini_init(ini_identifiers);
      ready = true;
    }
    std::strcpy(rootname, "form");
  }

  /// Loads settings lines ("keyword value"); keywords it does not name
  /// keep their earlier values, so tests name what they use.
  void settings(const std::string& lines) {
    write_file(dir_.file("t.ini"), lines);
#ifdef PV_LSAN
    // A value that a later load replaces is kept, not freed: texts that
    // sini_get handed out stay valid for the whole process. Loading again
    // and again is what only these tests do, so those copies are no leak.
    __lsan::ScopedDisabler keep_replaced_values;
#endif
    char reason[kReasonSize] = "";
    ASSERT_EQ(1, sini_load("t.ini", reason)) << reason;
  }

  /// Decodes a URL-encoded body into the form list, replacing it.
  void form(const std::string& body) {
    std::vector<char> bf(body.begin(), body.end());
    bf.push_back('\0');
    cgi_decode_content(bf.data());
  }

  std::string rec_file() const { return dir_.file("form.rec"); }

  TempDir dir_;
  InDir in_{dir_.path()};
};

}  // namespace pvtest
