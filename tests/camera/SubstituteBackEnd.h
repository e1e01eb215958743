// The camera window over the substitute library: the library operations
// served straight from the simulated camera, with no driver in between.
// It answers at once and never waits, and it records which operations the
// link called.
#pragma once

#include <CameraWindowFixture.h>

BackEnd Substitute();

// A camera window case that only the substitute can show.
class SubstituteWindow : public CameraWindowBase {
protected:
    const BackEnd& ChosenBackEnd() const override;
};
