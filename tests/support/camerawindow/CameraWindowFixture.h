// The real editor window with its READ ($9) and WRITE ($8) buttons over one
// back end (CameraBackEnd.h), brought up for each test and checked at its
// end: no handle left open and whatever the back end checks as it goes down.
// The poll interval is counted, not slept, together with the cursor shown
// while the command waited; every click runs under a watchdog.
//
// The cases that every back end runs are declared here and defined in
// CameraWindowCases.cpp; a test program instantiates them all for its back
// end with INSTANTIATE_CAMERA_WINDOW_CASES.
#pragma once

#include "CameraBackEnd.h"
#include "Unit1.h"

#include <gtest/gtest.h>

#include <QCursor>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

constexpr int ValueColumn = 2;
const std::vector<std::string> CantOpen{"Error: Can't open USB !"};
const std::vector<std::string> AdjRead{"Error: ADJ read"};
const std::vector<std::string> AdjWrite{"Error: ADJ write"};

enum class Command { Read, Write };

inline void PrintTo(Command command, std::ostream* os)
{
    *os << (command == Command::Read ? "READ" : "WRITE");
}

// A camera that never answers is given up at this transfer time limit in
// the fault cases, so that a table of them stays quick.
constexpr std::chrono::milliseconds SHORT_TRANSFER_TIME_LIMIT{200};

class CameraWindowBase : public ::testing::Test {
protected:
    virtual const BackEnd& ChosenBackEnd() const = 0;

    void SetUp() override;
    void TearDown() override;

    // Clicks the command's button under a watchdog that names the command if
    // the click never returns.
    void Click(Command command, const std::string& what = {});

    std::string ValueCell(int item) const { return form->StringGrid1->Cell(ValueColumn, item + 1); }
    void SetValueCell(int item, const std::string& text) { form->StringGrid1->SetCell(ValueColumn, item + 1, text); }
    std::vector<std::string> GridValues() const;
    std::array<std::int32_t, ItemCount> Record() const;
    // A record and grid that differ from both zero and the camera's values.
    void ShowKnownValues();
    // Every fault setting of the camera back to a sound camera's; a camera
    // that vanished is plugged in again.
    void ClearFaults();

    std::unique_ptr<CameraBackEnd> backEnd;
    simcamera::SimCamera* camera = nullptr;
    std::unique_ptr<TForm1> form;
    std::unique_ptr<vcl::DialogAnswers> answers;
    std::size_t baselineHandles = 0;
    std::uint64_t waitedMs = 0;
    std::vector<Qt::CursorShape> cursorsWhileWaiting;
    // Called at each wait with the time waited so far.
    std::function<void(std::uint64_t waited)> onWait;
};

// A case over the back end alone.
class CameraWindow : public CameraWindowBase, public ::testing::WithParamInterface<BackEnd> {
protected:
    const BackEnd& ChosenBackEnd() const override { return GetParam(); }
};

// A case of a table, over the back end.
template <class Case>
class CameraWindowTable : public CameraWindowBase, public ::testing::WithParamInterface<std::tuple<BackEnd, Case>> {
protected:
    const BackEnd& ChosenBackEnd() const override { return std::get<0>(this->GetParam()); }
    static const Case& TheCase() { return std::get<1>(CameraWindowTable::GetParam()); }
};

// --- The tables. ---

class NoCamera : public CameraWindowTable<Command> {};

struct FaultCase {
    std::string name;
    std::function<void(simcamera::SimCamera&)> fault;
};

inline void PrintTo(const FaultCase& c, std::ostream* os)
{
    *os << c.name;
}

class ReadFault : public CameraWindowTable<FaultCase> {};
class WriteFault : public CameraWindowTable<FaultCase> {};
std::vector<FaultCase> ReadFaultCases();
std::vector<FaultCase> WriteFaultCases();

struct BusyCase {
    std::string name;
    Command command;
    std::function<void(CameraWindowBase&)> arrange;
    std::vector<std::string> messages;
};

inline void PrintTo(const BusyCase& c, std::ostream* os)
{
    *os << c.name;
}

class BusyCursor : public CameraWindowTable<BusyCase> {
public:
    void RemoveTheCamera() { backEnd->RemoveCamera(); }
    void SetCell(int item, const std::string& text) { SetValueCell(item, text); }
    simcamera::SimCamera& Camera() { return *camera; }
};
std::vector<BusyCase> BusyCases();

std::string BackEndName(const ::testing::TestParamInfo<BackEnd>& info);
std::string CommandName(const ::testing::TestParamInfo<std::tuple<BackEnd, Command>>& info);
template <class Case>
std::string CaseName(const ::testing::TestParamInfo<std::tuple<BackEnd, Case>>& info)
{
    return std::get<1>(info.param).name;
}

#define INSTANTIATE_CAMERA_WINDOW_CASES(prefix, backEnd)                                                             \
    INSTANTIATE_TEST_SUITE_P(prefix, CameraWindow, ::testing::Values(backEnd), BackEndName);                         \
    INSTANTIATE_TEST_SUITE_P(                                                                                        \
        prefix, NoCamera,                                                                                            \
        ::testing::Combine(::testing::Values(backEnd), ::testing::Values(Command::Read, Command::Write)),            \
        CommandName);                                                                                                \
    INSTANTIATE_TEST_SUITE_P(prefix, ReadFault,                                                                      \
                             ::testing::Combine(::testing::Values(backEnd), ::testing::ValuesIn(ReadFaultCases())),  \
                             CaseName<FaultCase>);                                                                   \
    INSTANTIATE_TEST_SUITE_P(prefix, WriteFault,                                                                     \
                             ::testing::Combine(::testing::Values(backEnd), ::testing::ValuesIn(WriteFaultCases())), \
                             CaseName<FaultCase>);                                                                   \
    INSTANTIATE_TEST_SUITE_P(prefix, BusyCursor,                                                                     \
                             ::testing::Combine(::testing::Values(backEnd), ::testing::ValuesIn(BusyCases())),       \
                             CaseName<BusyCase>)
