// A fixture for unit tests of the application stages: each test builds the
// configuration it relies on in code (cfg_, every keyword at its default,
// the work directory a temporary directory that is also the working
// directory for the test's length) and decodes a fresh form. The root name
// is "form", so the record file is form.rec there. cfg_ is the run's
// configuration (config()) while the test runs.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cgilib.h"
#include "config.h"
#include "postvane.h"
#include "testutil.h"

namespace pvtest {

class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg_ = config_default("form", dir_.path().c_str());
    config_use(&cfg_);
  }
  void TearDown() override { config_use(nullptr); }

  /// Points cfg_ at another work directory (its paths built again).
  void work(const std::string& dir) {
    cfg_.work = dir;
    std::string why;
    ASSERT_EQ(1, config_paths(&cfg_, &why)) << why;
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
  Config cfg_;
};

}  // namespace pvtest
