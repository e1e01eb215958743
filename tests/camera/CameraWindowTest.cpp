// What only the substitute library shows of the camera buttons. Everything
// else about them, faults included, runs over both back ends from the
// shared camera window cases (SubstituteBackEnd.cpp instantiates them here,
// tests/e2e over the whole chain).
#include "SubstituteBackEnd.h"

#include <substitute/Substitute.h>

#include <gtest/gtest.h>

#include <QMainWindow>
#include <vcl/QtTesting.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// The substitute records which library operations the link called. The
// whole chain shows only their effects (handles, a second open admitted or
// not), so that a close never called after a failed open, or the order of
// the calls, can be seen only here.
TEST_F(SubstituteWindow, AFailedOpenIsTheOnlyCallEitherButtonMakes)
{
    for (Command command : {Command::Read, Command::Write}) {
        substitute::AttachModel(nullptr);
        answers = std::make_unique<vcl::DialogAnswers>();
        Click(command, "without a camera");
        EXPECT_EQ(answers->Texts(), CantOpen);
        EXPECT_EQ(substitute::Calls(), std::vector<std::string>{"UsbOpenDevice"}) << "CloseCamera is not called";
        substitute::Reset();
    }
}

TEST_F(SubstituteWindow, ARefusedGridValueClosesTheDeviceAsTheLastCall)
{
    SetValueCell(4, "12a");
    Click(Command::Write);
    ASSERT_EQ(answers->Messages.size(), 1u);
    ASSERT_FALSE(substitute::Calls().empty());
    EXPECT_EQ(substitute::Calls().back(), "UsbCloseDevice");
}

// The whole chain runs the simulated camera in every test, so that only the
// substitute can answer that the camera is a real one.
TEST_F(SubstituteWindow, TheCaptionSaysWhenTheCameraIsSimulated)
{
    struct Case {
        bool simulated;
        const char* caption;
    };
    for (const Case& c : {Case{true, "Corvane Rev.0.8 (simulated camera)"}, Case{false, "Corvane Rev.0.8"}}) {
        substitute::SetCameraIsSimulated(c.simulated);
        auto window = std::make_unique<TForm1>(nullptr);
        window->DoCreate();
        EXPECT_EQ(window->Caption(), c.caption);
        EXPECT_EQ(vcl::testing::WindowOf(*window)->windowTitle().toStdString(), c.caption);
    }
}

}  // namespace
