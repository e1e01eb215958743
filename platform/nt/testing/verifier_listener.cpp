// Makes every verifier report fail the GoogleTest test that is running when
// it happens (on whichever thread broke the rule), instead of aborting.
#include <ntkernel/harness.h>

#include <gtest/gtest.h>

namespace {

struct InstallVerifierHandler {
    InstallVerifierHandler()
    {
        ntk::SetViolationHandler([](const ntk::Violation& violation) {
            ADD_FAILURE() << "kernel verifier: rule " << violation.rule << " broken: " << violation.message;
        });
    }
};

const InstallVerifierHandler g_install;

}  // namespace
