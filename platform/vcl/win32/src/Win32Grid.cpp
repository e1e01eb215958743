// The string grid on Win32: a window of its own class that paints the cells
// GridCore lays out with GDI, hands the keys, the mouse, the wheel and the
// scroll bars to GridCore, and holds the in-place EDIT where GridCore places
// it.
#include <algorithm>
#include <optional>

#include "GridCore.h"
#include "Win32Part.h"
#include "Win32TestingAccess.h"

namespace vcl {

namespace {

// Turns window messages into GridCore calls and GridCore's geometry into GDI drawing.
// HandleMessage is the way in: keys, mouse, wheel and scroll bars go to core_, and WM_PAINT goes
// through Paint to PaintCell, which asks grid_ for text and custom drawing. The overrides work the
// other way, invalidating, scrolling, setting the bars and placing the editor. The EDIT is a child
// window subclassed with EditorProcedure, which finds its grid through this window property; the
// property must therefore be set before the procedure is swapped in.
const wchar_t* const GridProperty = L"VclStringGrid";

RECT ToRECT(const TRect& rect)
{
    return RECT{rect.Left, rect.Top, rect.Right, rect.Bottom};
}

// Drawing no characters with ETO_OPAQUE paints the rectangle in the background colour, so no brush
// has to be created or freed.
void Fill(HDC dc, const RECT& rect, COLORREF color)
{
    const COLORREF old = SetBkColor(dc, color);
    ExtTextOutW(dc, 0, 0, ETO_OPAQUE, &rect, nullptr, 0, nullptr);
    SetBkColor(dc, old);
}

// A pressed key sets the high bit of the SHORT, which makes it negative; the low toggle bit does
// not count.
bool Shift()
{
    return GetKeyState(VK_SHIFT) < 0;
}

// An empty result means the key is none of the grid's: HandleMessage then returns false, and
// EditorProcedure lets the EDIT have it.
std::optional<GridKey> GridKeyOf(WPARAM key)
{
    switch (key) {
    case VK_UP:
        return GridKey::Up;
    case VK_DOWN:
        return GridKey::Down;
    case VK_LEFT:
        return GridKey::Left;
    case VK_RIGHT:
        return GridKey::Right;
    case VK_PRIOR:
        return GridKey::PageUp;
    case VK_NEXT:
        return GridKey::PageDown;
    case VK_HOME:
        return GridKey::Home;
    case VK_END:
        return GridKey::End;
    case VK_TAB:
        return GridKey::Tab;
    case VK_F2:
        return GridKey::F2;
    case VK_RETURN:
        return GridKey::Enter;
    case VK_ESCAPE:
        return GridKey::Escape;
    default:
        return std::nullopt;
    }
}

// Where the scroll box was dragged: the message's 16-bit position, or the
// bar's 32-bit tracking position for a range beyond it.
int DraggedTo(WPARAM code, const SCROLLINFO& info)
{
    // A box at 70000 would arrive in the 16-bit half as 70000 - 65536 = 4464. The caller must have
    // filled info with both SIF_RANGE and SIF_TRACKPOS.
    return info.nMax > 0xFFFF ? info.nTrackPos : static_cast<int>(HIWORD(code));
}

// Borrows the DC for one DrawCell call and never releases it. DrawText puts font, colour and mode
// back, so one call does not affect the next.
class Win32Canvas : public NativeCanvas {
public:
    explicit Win32Canvas(HDC dc) : dc_(dc) {}
    void FillRect(const TRect& rect, TColor color) override { Fill(dc_, ToRECT(rect), ColorRef(color)); }
    void DrawText(const std::string& text, const TRect& rect, unsigned flags, const TFont& font) override
    {
        RECT box = ToRECT(rect);
        const std::wstring wide = Widen(text);
        HGDIOBJ oldFont = SelectObject(dc_, FontHandle(font));
        const COLORREF oldColor = SetTextColor(dc_, ColorRef(font.Color));
        const int oldMode = SetBkMode(dc_, TRANSPARENT);
        DrawTextW(dc_, wide.c_str(), static_cast<int>(wide.size()), &box, flags);
        SetBkMode(dc_, oldMode);
        SetTextColor(dc_, oldColor);
        SelectObject(dc_, oldFont);
    }

private:
    HDC dc_;
};

class Win32Grid : public Win32Part<NativeGrid>, public Win32GridEditor {
public:
    // WS_CLIPCHILDREN keeps cell painting off the open editor. grid_ and core_ are references, so
    // the TStringGrid must outlive this object.
    explicit Win32Grid(TStringGrid& grid)
        : Win32Part<NativeGrid>(GridClass, WS_CHILD | WS_TABSTOP | WS_VSCROLL | WS_HSCROLL | WS_CLIPCHILDREN,
                                WS_EX_CLIENTEDGE),
          grid_(grid),
          core_(grid.Core())
    {
    }
    // The property goes first, so messages sent during DestroyWindow find no grid and cannot call
    // into core_ from a half-destroyed object. The grid's own window follows in the base
    // destructor.
    ~Win32Grid() override
    {
        if (editor_) {
            RemovePropW(editor_, GridProperty);
            DestroyWindow(editor_);
        }
    }

    int ClientWidth() const override { return Client().right; }
    int ClientHeight() const override { return Client().bottom; }
    void Invalidate(const TRect& rect) override
    {
        if (!Handle()) return;
        const RECT box = ToRECT(rect);
        InvalidateRect(Handle(), &box, FALSE);
    }
    void InvalidateAll() override
    {
        if (Handle()) InvalidateRect(Handle(), nullptr, FALSE);
    }
    // UpdateWindow sends WM_PAINT at once instead of waiting for the message queue to run empty.
    void PaintPending() override
    {
        if (Handle() && IsWindowVisible(Handle())) UpdateWindow(Handle());
    }
    // The area is both what moves and the clip, so pixels outside it, such as fixed cells left out
    // of it, stay put. With dy = -20 the content moves up and the bottom 20 pixels are invalidated
    // for the next WM_PAINT.
    void Scroll(int dx, int dy, const TRect& area) override
    {
        if (!Handle()) return;
        const RECT box = ToRECT(area);
        ScrollWindowEx(Handle(), dx, dy, &box, &box, nullptr, nullptr, SW_INVALIDATE);
    }
    void UpdateScrollBars() override
    {
        HWND window = Handle();
        if (!window) return;
        // Showing or hiding a bar resizes the client area, which comes back here.
        if (depth_ > 2) return;
        // Counts the nesting SetScrollInfo, WM_SIZE, Resized and back. Entries at depth 0, 1 and 2
        // do their work; one at depth 3 returns, which ends a bar that keeps appearing and
        // disappearing.
        ++depth_;
        for (const auto& [bar, range] :
             {std::pair{SB_VERT, core_.VerticalRange()}, std::pair{SB_HORZ, core_.HorizontalRange()}}) {
            SCROLLINFO info{};
            info.cbSize = sizeof info;
            info.fMask = SIF_RANGE | SIF_PAGE | SIF_POS;
            info.nMin = 0;
            info.nMax = range.Max;
            // A negative page would turn into a huge UINT. Windows hides a bar whose page covers
            // the whole range: nMax is inclusive, so Max 9 with Page 10 needs no bar.
            info.nPage = static_cast<UINT>(std::max(0, range.Page));
            info.nPos = range.Position;
            SetScrollInfo(window, bar, &info, TRUE);
        }
        --depth_;
    }
    // The editor counts as the grid, so the grid still paints as focused during an edit. The null
    // test matters once the window is gone, when a null focus would equal a null Handle().
    bool HasFocus() const override
    {
        const HWND focus = GetFocus();
        return focus && (focus == Handle() || (editor_ && focus == editor_));
    }
    // The EDIT is created on first use and then kept, hidden between edits. If creation fails,
    // editor_ stays null and the other editor methods do nothing.
    void OpenEditor(const TRect& rect, const std::string& text, bool selectAll) override
    {
        if (!editor_) {
            editor_ =
                CreateWindowExW(0, L"EDIT", L"", WS_CHILD | ES_AUTOHSCROLL | ES_LEFT, 0, 0, 0, 0, Handle(),
                                reinterpret_cast<HMENU>(static_cast<UINT_PTR>(1)), GetModuleHandleW(nullptr), nullptr);
            if (!editor_) return;
            SetPropW(editor_, GridProperty, this);
            // The EDIT's own procedure must be saved before it is replaced, since EditorProcedure
            // passes on to it.
            editorClassProcedure_ = reinterpret_cast<WNDPROC>(GetWindowLongPtrW(editor_, GWLP_WNDPROC));
            SetWindowLongPtrW(editor_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(EditorProcedure));
        }
        SendMessageW(editor_, WM_SETFONT, reinterpret_cast<WPARAM>(FontHandle(Font())), FALSE);
        // Setting the text makes a single-line EDIT send EN_CHANGE, so core_.EditorTextChanged
        // already runs inside this call.
        SetWindowTextW(editor_, Widen(text).c_str());
        PlaceEditor(rect, true);
        SetFocus(editor_);
        // The range 0 to -1 selects everything, so the first typed character replaces the text; a
        // start of -1 selects nothing.
        if (selectAll)
            SendMessageW(editor_, EM_SETSEL, 0, -1);
        else
            SendMessageW(editor_, EM_SETSEL, static_cast<WPARAM>(-1), -1);
    }
    void PlaceEditor(const TRect& rect, bool visible) override
    {
        if (!editor_) return;
        if (!visible) {
            ShowWindow(editor_, SW_HIDE);
            return;
        }
        MoveWindow(editor_, rect.Left, rect.Top, rect.Width(), rect.Height(), TRUE);
        // The margins of 2 match the 2-pixel inset of the text in PaintCell, so the text does not
        // jump sideways when an edit opens.
        SendMessageW(editor_, EM_SETMARGINS, EC_LEFTMARGIN | EC_RIGHTMARGIN, MAKELPARAM(2, 2));
        if (!IsWindowVisible(editor_)) ShowWindow(editor_, SW_SHOWNA);
    }
    void SetEditorText(const std::string& text) override
    {
        // Equal text is left alone, which keeps the caret and selection where the user has them
        // and raises no EN_CHANGE.
        if (!editor_ || WindowText(editor_) == text) return;
        const std::wstring wide = Widen(text);
        SetWindowTextW(editor_, wide.c_str());
        SendMessageW(editor_, EM_SETSEL, wide.size(), wide.size());
    }
    void CloseEditor(bool focusGrid) override
    {
        if (!editor_) return;
        // Read before hiding, because hiding the window may itself move the focus. The grid takes
        // the focus only from its own editor, never from another control.
        const bool hadFocus = GetFocus() == editor_;
        ShowWindow(editor_, SW_HIDE);
        if (hadFocus && focusGrid) SetFocus(Handle());
    }
    void SetFont(const TFont& font) override
    {
        Win32Part<NativeGrid>::SetFont(font);
        if (editor_) SendMessageW(editor_, WM_SETFONT, reinterpret_cast<WPARAM>(FontHandle(Font())), TRUE);
        InvalidateAll();
    }
    // editor_ outlives each edit, so core_ decides whether one is open, not the handle.
    HWND__* EditorHandle() const override { return core_.Editing() ? editor_ : nullptr; }

    bool HandleMessage(TMessage& message) override;

private:
    RECT Client() const
    {
        RECT client{};
        if (Handle()) GetClientRect(Handle(), &client);
        return client;
    }
    void Paint(HDC dc, const TRect& area);
    void PaintCell(HDC dc, const CellPaint& cell);
    void VerticalScroll(WPARAM code);
    void HorizontalScroll(WPARAM code);
    static LRESULT CALLBACK EditorProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

    TStringGrid& grid_;
    GridCore& core_;
    HWND editor_ = nullptr;
    WNDPROC editorClassProcedure_ = nullptr;
    int depth_ = 0;
};

// WM_ERASEBKGND erases nothing, so the space beyond the cells has to be filled here. Saving and
// restoring the DC around each cell drops its clip and its colours before the next one.
void Win32Grid::Paint(HDC dc, const TRect& area)
{
    const COLORREF window = GetSysColor(COLOR_WINDOW);
    for (const TRect& beyond : core_.BeyondCells()) Fill(dc, ToRECT(beyond), window);
    for (const CellPaint& cell : core_.CellsIn(area, HasFocus())) {
        const int saved = SaveDC(dc);
        IntersectClipRect(dc, cell.Box.Left, cell.Box.Top, cell.Box.Right, cell.Box.Bottom);
        PaintCell(dc, cell);
        RestoreDC(dc, saved);
    }
}

void Win32Grid::PaintCell(HDC dc, const CellPaint& cell)
{
    const COLORREF background = ColorRef(cell.Background);
    // The whole Box gets the line colour and the smaller Cell is then filled over it; what stays
    // uncovered is the grid line. If Box ends at 65 and Cell at 64, a line one pixel wide remains.
    Fill(dc, ToRECT(cell.Box), cell.Lines ? ColorRef(cell.Line) : background);
    RECT box = ToRECT(cell.Cell);
    Fill(dc, box, background);
    // Without BF_ADJUST the edge leaves box unchanged, so the focus mark below can use it again.
    if (cell.Fixed) DrawEdge(dc, &box, BDR_RAISEDINNER, BF_RECT);

    const std::wstring text = Widen(grid_.Cell(cell.Col, cell.Row));
    if (!text.empty()) {
        RECT textBox{cell.Cell.Left + 2, cell.Cell.Top, cell.Cell.Right - 2, cell.Cell.Bottom};
        HGDIOBJ oldFont = SelectObject(dc, FontHandle(Font()));
        SetTextColor(dc, ColorRef(cell.Text));
        SetBkMode(dc, TRANSPARENT);
        DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &textBox,
                  DT_SINGLELINE | DT_VCENTER | DT_LEFT | DT_NOPREFIX);
        SelectObject(dc, oldFont);
    }

    // DrawCell runs after the standard text and can paint over it. The inner save undoes whatever
    // it changes in the DC before the focus mark is drawn.
    const int saved = SaveDC(dc);
    Win32Canvas canvas(dc);
    grid_.DrawCell(canvas, cell.Col, cell.Row, cell.Cell, cell.State);
    RestoreDC(dc, saved);
    if (cell.FocusMark) {
        // DrawFocusRect XORs a dotted pattern that depends on the DC's colours, so both are set
        // here whatever the cell used. Drawn twice in the same place it would vanish.
        SetTextColor(dc, RGB(0, 0, 0));
        SetBkColor(dc, RGB(255, 255, 255));
        DrawFocusRect(dc, &box);
    }
}

// The bar counts scrollable rows, while TopRow counts the fixed ones too: with 2 fixed rows, a box
// dragged to 5 gives SetTopRow(7). Targets are passed on unclamped, such as top - 1 or RowCount().
void Win32Grid::VerticalScroll(WPARAM code)
{
    SCROLLINFO info{};
    info.cbSize = sizeof info;
    info.fMask = SIF_TRACKPOS | SIF_RANGE;
    GetScrollInfo(Handle(), SB_VERT, &info);
    const int top = core_.TopRow();
    switch (LOWORD(code)) {
    case SB_LINEUP:
        core_.SetTopRow(top - 1);
        break;
    case SB_LINEDOWN:
        core_.SetTopRow(top + 1);
        break;
    case SB_PAGEUP:
        core_.SetTopRow(top - core_.VisibleRows());
        break;
    case SB_PAGEDOWN:
        core_.SetTopRow(top + core_.VisibleRows());
        break;
    case SB_THUMBTRACK:
    case SB_THUMBPOSITION:
        core_.SetTopRow(core_.FixedRows() + DraggedTo(code, info));
        break;
    case SB_TOP:
        core_.SetTopRow(core_.FixedRows());
        break;
    case SB_BOTTOM:
        core_.SetTopRow(core_.RowCount());
        break;
    default:
        break;
    }
}

// Horizontal positions are pixels, not columns. A page is read back from the bar as
// UpdateScrollBars set it: from x = 500 with nPage 300, page left asks for 200.
void Win32Grid::HorizontalScroll(WPARAM code)
{
    SCROLLINFO info{};
    info.cbSize = sizeof info;
    info.fMask = SIF_TRACKPOS | SIF_PAGE | SIF_RANGE;
    GetScrollInfo(Handle(), SB_HORZ, &info);
    const int x = core_.ScrollX();
    switch (LOWORD(code)) {
    case SB_LINELEFT:
        core_.SetScrollX(x - LinePixels);
        break;
    case SB_LINERIGHT:
        core_.SetScrollX(x + LinePixels);
        break;
    case SB_PAGELEFT:
        core_.SetScrollX(x - static_cast<int>(info.nPage));
        break;
    case SB_PAGERIGHT:
        core_.SetScrollX(x + static_cast<int>(info.nPage));
        break;
    case SB_THUMBTRACK:
    case SB_THUMBPOSITION:
        core_.SetScrollX(DraggedTo(code, info));
        break;
    case SB_LEFT:
        core_.SetScrollX(0);
        break;
    case SB_RIGHT:
        core_.SetScrollX(core_.HorizontalRange().Max);
        break;
    default:
        break;
    }
}

// True means the message is finished with message.Result as the answer; false leaves it to default
// handling.
bool Win32Grid::HandleMessage(TMessage& message)
{
    const WPARAM wParam = message.WParam;
    const LPARAM lParam = message.LParam;
    message.Result = 0;
    switch (message.Msg) {
    case WM_PAINT: {
        PAINTSTRUCT paint{};
        HDC dc = BeginPaint(Handle(), &paint);
        Paint(dc, TRect{paint.rcPaint.left, paint.rcPaint.top, paint.rcPaint.right, paint.rcPaint.bottom});
        EndPaint(Handle(), &paint);
        return true;
    }
    // The sender supplies the DC and keeps it, so there is no BeginPaint, and the whole client
    // area is drawn.
    case WM_PRINTCLIENT: {
        const RECT client = Client();
        Paint(reinterpret_cast<HDC>(wParam), TRect{0, 0, client.right, client.bottom});
        return true;
    }
    case WM_ERASEBKGND:
        message.Result = 1;
        return true;
    case WM_SIZE:
        core_.Resized();
        return true;
    // Without these codes a dialog loop would keep the arrows, Tab, Enter and Escape for its own
    // navigation.
    case WM_GETDLGCODE:
        message.Result = DLGC_WANTARROWS | DLGC_WANTCHARS | DLGC_WANTTAB | DLGC_WANTALLKEYS;
        return true;
    case WM_KEYDOWN: {
        const auto key = GridKeyOf(wParam);
        return key && core_.KeyDown(*key, Shift());
    }
    // Codes below 32 are control characters such as Tab (9) and Enter (13), which WM_KEYDOWN deals
    // with. The character is sent on only after CharTyped agrees and an editor exists.
    case WM_CHAR:
        // A typed character starts an edit that replaces the text.
        if (wParam >= 32 && core_.CharTyped() && editor_) SendMessageW(editor_, WM_CHAR, wParam, lParam);
        return true;
    case WM_COMMAND:
        if (editor_ && reinterpret_cast<HWND>(lParam) == editor_) {
            if (HIWORD(wParam) == EN_CHANGE) core_.EditorTextChanged(WindowText(editor_));
            return true;
        }
        return false;
    // The current cell's look depends on HasFocus, so it is repainted on both changes.
    case WM_SETFOCUS:
    case WM_KILLFOCUS:
        Invalidate(core_.CellRect(core_.Col(), core_.Row()));
        return false;
    case WM_LBUTTONDOWN:
    case WM_LBUTTONDBLCLK:
        // Focus moves before the click is handled. An open editor then loses it to the grid
        // itself, which EditorProcedure does not report as a loss.
        SetFocus(Handle());
        core_.MouseDown(static_cast<short>(LOWORD(lParam)), static_cast<short>(HIWORD(lParam)),
                        (wParam & MK_SHIFT) != 0, message.Msg == WM_LBUTTONDBLCLK);
        if (message.Msg == WM_LBUTTONDOWN) SetCapture(Handle());
        return true;
    case WM_MOUSEMOVE:
        // While the mouse is captured it can be left of or above the client area; the cast to
        // short keeps 0xFFFB as -5 instead of 65531.
        core_.MouseMove(static_cast<short>(LOWORD(lParam)), static_cast<short>(HIWORD(lParam)));
        return true;
    case WM_LBUTTONUP:
    case WM_CAPTURECHANGED:
        core_.MouseUp();
        // ReleaseCapture sends WM_CAPTURECHANGED, so MouseUp runs a second time after an ordinary
        // release and has to bear that.
        if (message.Msg == WM_LBUTTONUP && GetCapture() == Handle()) ReleaseCapture();
        return true;
    case WM_MOUSEWHEEL:
        core_.Wheel(GET_WHEEL_DELTA_WPARAM(wParam) / WHEEL_DELTA);
        return true;
    case WM_VSCROLL:
        VerticalScroll(wParam);
        return true;
    case WM_HSCROLL:
        HorizontalScroll(wParam);
        return true;
    default:
        return false;
    }
}

// Without the property, as during destruction, there is no grid to ask and the default procedure
// answers.
LRESULT CALLBACK Win32Grid::EditorProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    auto* grid = static_cast<Win32Grid*>(GetPropW(window, GridProperty));
    if (!grid) return DefWindowProcW(window, message, wParam, lParam);
    const WNDPROC original = grid->editorClassProcedure_;
    switch (message) {
    case WM_GETDLGCODE:
        return CallWindowProcW(original, window, message, wParam, lParam) | DLGC_WANTALLKEYS;
    case WM_KEYDOWN:
        // A key that EditorKey takes never reaches the EDIT; one it declines falls through and
        // edits the text as usual.
        if (const auto key = GridKeyOf(wParam)) {
            if (grid->core_.Editing() && grid->core_.EditorKey(*key, Shift())) return 0;
        }
        break;
    case WM_CHAR:
        // The character message is posted separately from the key press, so swallowing WM_KEYDOWN
        // is not enough: a single-line EDIT would beep at these.
        if (wParam == L'\t' || wParam == L'\r' || wParam == 27) return 0;
        break;
    case WM_KILLFOCUS: {
        // The EDIT finishes its own focus handling first, because EditorFocusLost may go on to end
        // the edit.
        const LRESULT result = CallWindowProcW(original, window, message, wParam, lParam);
        // The focus going to the grid itself is no focus loss.
        if (reinterpret_cast<HWND>(wParam) != grid->Handle() && grid->core_.Editing()) grid->core_.EditorFocusLost();
        return result;
    }
    default:
        break;
    }
    return CallWindowProcW(original, window, message, wParam, lParam);
}

}  // namespace

// The caller owns the part. The constructor calls grid.Core(), so the core must exist by now, and
// it throws if the window cannot be created.
std::unique_ptr<NativeGrid> CreateNativeGrid(TStringGrid& grid)
{
    return std::make_unique<Win32Grid>(grid);
}

}  // namespace vcl
