// The windows behind the components, for tests (vcl/Win32Testing.h).
#include "vcl/Win32Testing.h"

#include "Win32.h"
#include "Win32TestingAccess.h"
#include "vcl/Grids.h"
#include "vcl/StdCtrls.h"

namespace vcl::testing {

// Reaches the native part behind a component and asks it for its window handle, by way of Win32Of
// or a cast to an access interface.
HWND__* HandleOf(const TControl& control)
{
    return Win32Of(control.Native()).Handle();
}

HWND__* EditorHandleOf(const TStringGrid& grid)
{
    // The reference cast throws std::bad_cast if the native part does not implement
    // Win32GridEditor.
    return dynamic_cast<const Win32GridEditor&>(grid.Native()).EditorHandle();
}

HWND__* RadioButtonOf(const TRadioGroup& group, int index)
{
    return dynamic_cast<const Win32RadioButtons&>(group.Native()).Button(index);
}

}  // namespace vcl::testing
