// The real editor window over the whole chain (the editor's USB link,
// liborvex, the orvex driver on the user-mode kernel, the simulated bus and
// camera), brought up for each test and checked at its end: no handle left
// open, the device removed in order, no pool left in the driver and no
// verifier report. The shared camera window cases run over it
// (WholeChainBackEnd.cpp); the cases here are those that only the chain
// has: the driver's transfers, Plug and Play, the transfer time limit.
#pragma once

#include <CameraWindowFixture.h>

#include <CommandExchange.h>
#include <orvex/embedded.h>
#include <orvex/testing.h>
#include <simcamera/SimCamera.h>
#include <win32/win32.h>

#include <gtest/gtest.h>

BackEnd TheWholeChain();

class WholeChain : public CameraWindowBase {
protected:
    const BackEnd& ChosenBackEnd() const override;
};
