/*
 * Runs a modal dialog whose state is a Window on RunSetupWindow's stack, reached through
 * DWLP_USER. Refresh fills the list from ListConnected, and a row's number is the index into
 * Devices. StartInstall hands the camera to a worker thread, because installing there would block
 * the message loop; the thread touches no window state and posts the Outcome back as kInstallDone.
 * InstallDone then records the code, lists the devices again and shows the sentence. Installing
 * stays true until that message is handled and keeps the controls disabled meanwhile.
 */
#include "SetupWindow.h"

#include "Output.h"
#include "Steps.h"
#include "resource.h"

#include <commctrl.h>

#include <string>
#include <vector>

namespace {

// The lParam carries an Outcome from the heap, which InstallDone deletes.
const UINT kInstallDone = WM_APP + 1;

// Used on the dialog's thread only, so it needs no lock. Result stays kUsage until an install
// ends, and closing the window returns it.
struct Window {
    std::vector<UsbDevice> Devices;
    int Result = kUsage;
    bool Installing = false;
};

// The thread deletes it once it runs; StartInstall does so if the thread could not be created. The
// camera is a copy, so the job does not depend on the list.
struct InstallJob {
    HWND Dialog;
    UsbId Camera;
};

// Null until WM_INITDIALOG has stored the pointer.
Window* State(HWND dialog)
{
    return reinterpret_cast<Window*>(GetWindowLongPtrW(dialog, DWLP_USER));
}

void SetStatus(HWND dialog, const std::wstring& text)
{
    SetDlgItemTextW(dialog, IDC_STATUS, text.c_str());
}

// The search starts before the first row, and the result is -1 when nothing is selected.
int Selected(HWND dialog)
{
    return static_cast<int>(
        SendDlgItemMessageW(dialog, IDC_DEVICES, LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_SELECTED));
}

// Has to run after a change of Installing or of the selection, since the Install button depends on
// both.
void EnableControls(HWND dialog)
{
    Window* window = State(dialog);
    EnableWindow(GetDlgItem(dialog, IDC_DEVICES), !window->Installing);
    EnableWindow(GetDlgItem(dialog, IDC_REFRESH), !window->Installing);
    EnableWindow(GetDlgItem(dialog, IDOK), !window->Installing && Selected(dialog) >= 0);
    EnableWindow(GetDlgItem(dialog, IDCANCEL), !window->Installing);
}

void AddColumn(HWND list, int index, const wchar_t* title, int width)
{
    LVCOLUMNW column = {};
    column.mask = LVCF_TEXT | LVCF_WIDTH | LVCF_SUBITEM;
    column.pszText = const_cast<wchar_t*>(title);
    column.cx = width;
    column.iSubItem = index;
    SendMessageW(list, LVM_INSERTCOLUMNW, index, reinterpret_cast<LPARAM>(&column));
}

// Column 0 inserts the row and the others only fill it in, so column 0 has to be set first.
void SetCell(HWND list, int row, int column, const std::wstring& text)
{
    LVITEMW item = {};
    item.mask = LVIF_TEXT;
    item.iItem = row;
    item.iSubItem = column;
    item.pszText = const_cast<wchar_t*>(text.c_str());
    SendMessageW(list, column == 0 ? LVM_INSERTITEMW : LVM_SETITEMTEXTW, row, reinterpret_cast<LPARAM>(&item));
}

// Lists the connected devices again; `sayCount` puts a line about them in
// the status (an install's result stays there otherwise).
void Refresh(HWND dialog, bool sayCount)
{
    Window* window = State(dialog);
    HWND list = GetDlgItem(dialog, IDC_DEVICES);
    // The chosen device stays chosen, for trying again.
    int chosen = Selected(dialog);
    // The ID is kept and not the row, because a device may stand in another row after
    // ListConnected has replaced Devices.
    bool hadChoice = chosen >= 0 && chosen < static_cast<int>(window->Devices.size());
    UsbId choice = hadChoice ? window->Devices[chosen].Id : UsbId{};
    SendMessageW(list, LVM_DELETEALLITEMS, 0, 0);
    Outcome listed = ListConnected(&window->Devices);
    for (size_t row = 0; row < window->Devices.size(); ++row) {
        const UsbDevice& device = window->Devices[row];
        int at = static_cast<int>(row);
        SetCell(list, at, 0, UsbIdText(device.Id));
        SetCell(list, at, 1, device.Description);
        SetCell(list, at, 2, device.Driver.empty() ? L"(none)" : device.Driver);
        // Of several devices with the same ID only the first is selected again, as hadChoice is
        // cleared below.
        if (hadChoice && device.Id.Vendor == choice.Vendor && device.Id.Product == choice.Product) {
            LVITEMW state = {};
            state.stateMask = LVIS_SELECTED | LVIS_FOCUSED;
            state.state = LVIS_SELECTED | LVIS_FOCUSED;
            SendMessageW(list, LVM_SETITEMSTATE, at, reinterpret_cast<LPARAM>(&state));
            hadChoice = false;
        }
    }
    if (listed.Code == kNoCamera)
        SetStatus(dialog, L"No USB device is connected. Connect the camera, switch it on and press Refresh.");
    else if (listed.Code != kDone)
        SetStatus(dialog, listed.Sentence);
    else if (sayCount)
        SetStatus(dialog, L"Choose the camera, then press Install.");
    // When the chosen device is gone, nothing is selected and this disables Install.
    EnableControls(dialog);
}

DWORD WINAPI InstallThread(void* parameter)
{
    InstallJob* job = static_cast<InstallJob*>(parameter);
    // On the heap, because it must outlive this thread until the dialog has handled the message.
    Outcome* outcome = new Outcome(InstallFor(job->Camera));
    PostMessageW(job->Dialog, kInstallDone, 0, reinterpret_cast<LPARAM>(outcome));
    delete job;
    return 0;
}

void StartInstall(HWND dialog)
{
    Window* window = State(dialog);
    int row = Selected(dialog);
    if (row < 0 || row >= static_cast<int>(window->Devices.size())) {
        SetStatus(dialog, L"Choose the camera in the list first.");
        return;
    }
    UsbId camera = window->Devices[row].Id;
    InstallJob* job = new InstallJob{dialog, camera};
    // Set before the worker starts, so that the controls are already disabled while it runs and no
    // second install can begin.
    window->Installing = true;
    EnableControls(dialog);
    SetStatus(dialog, L"Installing the driver for the camera " + UsbIdText(camera) + L"...");
    HANDLE thread = CreateThread(nullptr, 0, InstallThread, job, 0, nullptr);
    if (thread == nullptr) {
        delete job;
        window->Installing = false;
        SetStatus(dialog, L"Windows could not start the installation. Close this window and try again.");
        EnableControls(dialog);
        return;
    }
    // Closing the handle does not end the thread; its result comes by message, so nothing waits on
    // the handle.
    CloseHandle(thread);
}

void InstallDone(HWND dialog, Outcome* outcome)
{
    Window* window = State(dialog);
    // Cleared before Refresh, which enables the controls according to it.
    window->Installing = false;
    window->Result = outcome->Code;
    PrintIfRedirected(outcome->Sentence + L"\n");
    Refresh(dialog, false);
    // Comes after Refresh, which writes its own status when listing fails or finds no device.
    SetStatus(dialog, outcome->Sentence);
    if (outcome->Code == kDone) SetDlgItemTextW(dialog, IDCANCEL, L"Close");
    delete outcome;
    EnableControls(dialog);
}

INT_PTR CALLBACK DialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_INITDIALOG: {
        // Has to come first: Refresh and the list's notifications read the state.
        SetWindowLongPtrW(dialog, DWLP_USER, lParam);
        HWND list = GetDlgItem(dialog, IDC_DEVICES);
        SendMessageW(list, LVM_SETEXTENDEDLISTVIEWSTYLE, LVS_EX_FULLROWSELECT, LVS_EX_FULLROWSELECT);
        RECT area;
        GetClientRect(list, &area);
        // Leaves room for a vertical scroll bar, so that the columns need no horizontal one. With
        // 400 pixels left they get 88, 212 and 100.
        int width = area.right - area.left - GetSystemMetrics(SM_CXVSCROLL);
        AddColumn(list, 0, L"USB ID", width * 22 / 100);
        AddColumn(list, 1, L"Description", width * 53 / 100);
        AddColumn(list, 2, L"Driver", width * 25 / 100);
        Refresh(dialog, true);
        return TRUE;
    }
    case WM_NOTIFY: {
        const NMHDR* header = reinterpret_cast<const NMHDR*>(lParam);
        // Selection changes arrive here, including those Refresh makes, and update the Install
        // button.
        if (header->idFrom == IDC_DEVICES && header->code == LVN_ITEMCHANGED) EnableControls(dialog);
        if (header->idFrom == IDC_DEVICES && header->code == NM_DBLCLK && !State(dialog)->Installing)
            StartInstall(dialog);
        return TRUE;
    }
    case WM_COMMAND:
        switch (LOWORD(wParam)) {
        case IDOK:
            if (!State(dialog)->Installing) StartInstall(dialog);
            return TRUE;
        case IDC_REFRESH:
            Refresh(dialog, true);
            return TRUE;
        case IDCANCEL:
            // An install under way cannot be stopped half done.
            if (!State(dialog)->Installing) EndDialog(dialog, State(dialog)->Result);
            return TRUE;
        }
        break;
    case kInstallDone:
        InstallDone(dialog, reinterpret_cast<Outcome*>(lParam));
        return TRUE;
    }
    return FALSE;
}

}  // namespace

int RunSetupWindow(HINSTANCE instance)
{
    INITCOMMONCONTROLSEX controls = {sizeof(controls), ICC_LISTVIEW_CLASSES};
    InitCommonControlsEx(&controls);
    // Outlives the dialog, because DialogBoxParamW returns only once the dialog has ended.
    Window window;
    INT_PTR result =
        DialogBoxParamW(instance, MAKEINTRESOURCEW(IDD_SETUP), nullptr, DialogProc, reinterpret_cast<LPARAM>(&window));
    // -1 means that the dialog could not be created. It cannot be mistaken for a result, as the
    // exit codes run from 0 to 5.
    if (result == -1) {
        Print(L"Windows could not open the driver setup window.\n");
        return kRefused;
    }
    return static_cast<int>(result);
}
