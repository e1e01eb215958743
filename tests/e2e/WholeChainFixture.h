// The real editor window over the whole chain (the editor's USB link,
// liborvex, the orvex driver on the user-mode kernel, the simulated bus and
// camera), brought up for each test and checked at its end: no handle left
// open, the device removed in order, no pool left in the driver and no
// verifier report.
#pragma once

#include "Unit1.h"

#include <CommandExchange.h>
#include <orvex/embedded.h>
#include <orvex/testing.h>
#include <simcamera/SimCamera.h>
#include <win32/win32.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

constexpr int ValueColumn = 2;
const std::vector<std::string> CantOpen{"Error: Can't open USB !"};

class WholeChain : public ::testing::Test {
protected:
    void SetUp() override
    {
        orvex::testing::SetVerifierListener(
            [](const std::string& rule, const std::string& message) { ADD_FAILURE() << rule << ": " << message; });
        ASSERT_TRUE(orvex::embedded::Start());
        camera = orvex::embedded::Camera();
        LastCommandStatus = CommandStatus{};
        baselineHandles = win32::OpenHandleCount();
        // The poll interval is counted, not slept; a command that would
        // never end fails the test instead of hanging it.
        win32::SetSleepFunction([this](DWORD milliseconds) {
            waitedMs += milliseconds;
            if (onWait)
                onWait(waitedMs);
            if (waitedMs > 1000000)
                throw std::runtime_error("the command kept waiting and never ended");
        });
        form = std::make_unique<TForm1>(nullptr);
        form->DoCreate();
        answers = std::make_unique<vcl::DialogAnswers>();
    }

    void TearDown() override
    {
        answers.reset();
        form.reset();
        win32::SetSleepFunction({});
        EXPECT_EQ(win32::OpenHandleCount(), baselineHandles) << "the command left a handle open";
        orvex::embedded::ShutdownReport report = orvex::embedded::Shutdown();
        EXPECT_TRUE(report.removedInOrder);
        EXPECT_EQ(report.poolBlocksLeft, 0u);
        for (const std::string& text : report.unloadReports)
            ADD_FAILURE() << text;
        EXPECT_EQ(report.violations, 0u);
        orvex::testing::SetVerifierListener({});
    }

    std::string ValueCell(int item) const { return form->StringGrid1->Cell(ValueColumn, item + 1); }
    void SetValueCell(int item, const std::string& text) { form->StringGrid1->SetCell(ValueColumn, item + 1, text); }

    simcamera::SimCamera* camera = nullptr;
    std::unique_ptr<TForm1> form;
    std::unique_ptr<vcl::DialogAnswers> answers;
    std::size_t baselineHandles = 0;
    std::uint64_t waitedMs = 0;
    std::function<void(std::uint64_t waited)> onWait;
};

