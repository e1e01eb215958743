// Identifiers of the driver step's window and its controls.
#pragma once

#define IDD_SETUP 100
#define IDC_DEVICES 1001
#define IDC_STATUS 1002
#define IDC_REFRESH 1003
#define IDC_INTRO 1004
