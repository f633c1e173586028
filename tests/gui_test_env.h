#pragma once
// The GUI application that text drawing, fonts and the metafile renderer need, for test
// programs without a display: including this header in one source file of a test program
// registers a GoogleTest environment that creates one QGuiApplication on the offscreen
// platform (unless QT_QPA_PLATFORM names another) before the first test and destroys it
// after the last.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QGuiApplication>
#include <memory>

namespace testutil {

class OffscreenGuiEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    if (QCoreApplication::instance()) return;
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    app_ = std::make_unique<QGuiApplication>(argc_, argv_);
  }
  void TearDown() override { app_.reset(); }

 private:
  int argc_ = 1;
  char name_[16] = "pixmill-test";
  char* argv_[2] = {name_, nullptr};
  std::unique_ptr<QGuiApplication> app_;
};

inline ::testing::Environment* const kOffscreenGui =
    ::testing::AddGlobalTestEnvironment(new OffscreenGuiEnvironment);

}  // namespace testutil
