// Compiled into every test program that uses the fake transport: a Fire call
// with no registered service fails the running test instead of only printing.
#include <gtest/gtest.h>

#include "vexa/testing/fake_transport.h"

namespace {

void FailTest(const char* what) {
  ADD_FAILURE() << what;
}

const bool kRegistered = (vexa::testing::FakeTransport::Get().set_misuse_handler(&FailTest), true);

}  // namespace
