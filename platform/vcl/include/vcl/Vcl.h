// Everything a form unit needs of the component platform.
#pragma once

#include "vcl/Controls.h"
#include "vcl/Dialogs.h"
#include "vcl/Exception.h"
#include "vcl/Forms.h"
#include "vcl/Grids.h"
#include "vcl/Menus.h"
#include "vcl/StdCtrls.h"
#include "vcl/Types.h"
