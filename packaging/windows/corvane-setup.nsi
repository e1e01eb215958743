; corvane-setup.exe: installs the editor and the orvex camera driver on 32-
; and 64-bit Windows. Built by scripts/package-windows.sh:
;   makensis -DVERSION=x.y.z -DSTAGING=<folder> -DOUTFILE=<file> [-DSIGN_COMMAND=<command>] corvane-setup.nsi
; <folder> holds corvane.exe, orvex.dll, README.txt, orvex.inf, and
; x86\ and amd64\ with each architecture's orvex.sys and orvex-driver-setup.exe.
;
;   corvane-setup.exe [/S] [/camera=VVVV:PPPP] [/D=folder]
; /S installs without asking; /camera= also installs the driver for that
; connected camera. The exit code is 0, or the driver step's when it failed.
Unicode true
SetCompressor /SOLID lzma
RequestExecutionLevel admin

!include LogicLib.nsh
!include FileFunc.nsh
!include x64.nsh
!include MUI2.nsh

!define PRODUCT corvane
!define PUBLISHER orvex
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${PRODUCT}"
!define DRIVER_SHORTCUT "Install the driver for a camera"

Name "${PRODUCT} ${VERSION}"
OutFile "${OUTFILE}"
; corvane.exe and orvex.dll are 32-bit programs: Program Files (x86) on x64
InstallDir "$PROGRAMFILES\${PRODUCT}"
ShowInstDetails show
ShowUninstDetails show

VIProductVersion "${VERSION}.0"
VIAddVersionKey ProductName "${PRODUCT}"
VIAddVersionKey CompanyName "${PUBLISHER}"
VIAddVersionKey FileDescription "${PRODUCT} setup"
VIAddVersionKey FileVersion "${VERSION}"
VIAddVersionKey ProductVersion "${VERSION}"
VIAddVersionKey LegalCopyright "${PUBLISHER}"

!ifdef SIGN_COMMAND
!finalize '${SIGN_COMMAND} "%1"'
!uninstfinalize '${SIGN_COMMAND} "%1"'
!endif

Var Camera

; The last page offers the driver step's window, ticked, unless the driver
; was installed already for a camera named on the command line.
!define MUI_FINISHPAGE_RUN
!define MUI_FINISHPAGE_RUN_TEXT "${DRIVER_SHORTCUT} now"
!define MUI_FINISHPAGE_RUN_FUNCTION OpenDriverStep
!define MUI_PAGE_CUSTOMFUNCTION_SHOW FinishShow
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE English

Function OpenDriverStep
    ; the installer runs as administrator, and so does the window it opens
    Exec '"$INSTDIR\orvex-driver-setup.exe"'
FunctionEnd

Function FinishShow
    ${If} $Camera != ""
        SendMessage $mui.FinishPage.Run ${BM_SETCHECK} ${BST_UNCHECKED} 0
    ${EndIf}
FunctionEnd

Function .onInit
    SetShellVarContext all
    ; orvex.sys is built for x86 and x64 processors only
    ${IfNot} ${IsNativeAMD64}
    ${AndIfNot} ${IsNativeIA32}
        MessageBox MB_OK|MB_ICONSTOP "The camera driver runs on x86 and x64 processors only; this Windows runs on another." /SD IDOK
        SetErrorLevel 2
        Quit
    ${EndIf}
    ${GetParameters} $0
    ClearErrors
    ${GetOptions} $0 "/camera=" $Camera
    ${If} ${Errors}
        StrCpy $Camera ""
    ${EndIf}
FunctionEnd

Section "corvane"
    SetOutPath "$INSTDIR"
    File "${STAGING}\corvane.exe"
    File "${STAGING}\orvex.dll"
    File "${STAGING}\README.txt"
    SetOutPath "$INSTDIR\driver"
    File "${STAGING}\orvex.inf"
    ; the driver, and the program that installs it, of the running Windows
    ${If} ${IsNativeAMD64}
        File "${STAGING}\amd64\orvex.sys"
        SetOutPath "$INSTDIR"
        File "${STAGING}\amd64\orvex-driver-setup.exe"
    ${Else}
        File "${STAGING}\x86\orvex.sys"
        SetOutPath "$INSTDIR"
        File "${STAGING}\x86\orvex-driver-setup.exe"
    ${EndIf}

    CreateDirectory "$SMPROGRAMS\${PRODUCT}"
    CreateShortcut "$SMPROGRAMS\${PRODUCT}\${PRODUCT}.lnk" "$INSTDIR\corvane.exe"
    CreateShortcut "$SMPROGRAMS\${PRODUCT}\${DRIVER_SHORTCUT}.lnk" "$INSTDIR\orvex-driver-setup.exe"

    WriteUninstaller "$INSTDIR\uninstall.exe"
    WriteRegStr HKLM "${UNINSTALL_KEY}" DisplayName "${PRODUCT}"
    WriteRegStr HKLM "${UNINSTALL_KEY}" DisplayVersion "${VERSION}"
    WriteRegStr HKLM "${UNINSTALL_KEY}" Publisher "${PUBLISHER}"
    WriteRegStr HKLM "${UNINSTALL_KEY}" DisplayIcon "$INSTDIR\corvane.exe"
    WriteRegStr HKLM "${UNINSTALL_KEY}" InstallLocation "$INSTDIR"
    WriteRegStr HKLM "${UNINSTALL_KEY}" UninstallString '"$INSTDIR\uninstall.exe"'
    WriteRegStr HKLM "${UNINSTALL_KEY}" QuietUninstallString '"$INSTDIR\uninstall.exe" /S'
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" NoModify 1
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" NoRepair 1
    ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" EstimatedSize $0

    ; The driver step for the camera named on the command line; otherwise
    ; the finish page offers its window.
    ${If} $Camera != ""
        DetailPrint "Installing the driver for the camera $Camera"
        nsExec::ExecToLog '"$INSTDIR\orvex-driver-setup.exe" /camera=$Camera'
        Pop $0
        ${If} $0 != 0
            SetErrorLevel $0
            ${IfNot} ${Silent}
                MessageBox MB_OK|MB_ICONEXCLAMATION "The camera driver was not installed (see the details). Connect the camera and use $\"${DRIVER_SHORTCUT}$\" in the Start menu."
            ${EndIf}
        ${EndIf}
    ${EndIf}
SectionEnd

Function un.onInit
    SetShellVarContext all
FunctionEnd

; What setup added goes; anything else in the folder (the user's .adj files
; and their backups) stays, and so does the folder then.
Section "Uninstall"
    ${If} ${FileExists} "$INSTDIR\orvex-driver-setup.exe"
        nsExec::ExecToLog '"$INSTDIR\orvex-driver-setup.exe" /remove'
        Pop $0
        ${If} $0 != 0
            DetailPrint "The camera driver package stays in the driver store."
        ${EndIf}
    ${EndIf}
    Delete "$INSTDIR\corvane.exe"
    Delete "$INSTDIR\orvex.dll"
    Delete "$INSTDIR\README.txt"
    Delete "$INSTDIR\orvex-driver-setup.exe"
    Delete "$INSTDIR\driver\orvex.inf"
    Delete "$INSTDIR\driver\orvex.sys"
    RMDir "$INSTDIR\driver"
    Delete "$INSTDIR\uninstall.exe"
    RMDir "$INSTDIR"
    Delete "$SMPROGRAMS\${PRODUCT}\${PRODUCT}.lnk"
    Delete "$SMPROGRAMS\${PRODUCT}\${DRIVER_SHORTCUT}.lnk"
    RMDir "$SMPROGRAMS\${PRODUCT}"
    DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
