; The Windows installer: the three programs in a folder of the user's
; choice, a seed and a key made there by kestakey.exe when none exist, and
; kestasrv.exe registered and started as the service "kestasrv".
; scripts/installer builds it:
;   makensis -DBUILD=<folder with the .exe files> -DOUTFILE=<setup.exe> -DVERSION=<x.y> kestasrv.nsi
; Silent (/S): the key gets no password, or the first line of the file
; /KEYPASSFILE=<path> names; /D=<folder> chooses the folder.

Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
ManifestSupportedOS all

!ifndef BUILD
  !error "-DBUILD=<folder with kestasrv.exe, kestakey.exe and kestapeer.exe> is needed"
!endif
!ifndef OUTFILE
  !define OUTFILE "kestasrv-setup.exe"
!endif
!ifndef VERSION
  !define VERSION "0"
!endif

!include "LogicLib.nsh"
!include "nsDialogs.nsh"
!include "FileFunc.nsh"

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\kestasrv"

Name "kestasrv ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\kestasrv"
InstallDirRegKey HKLM "${UNINSTALL_KEY}" "InstallLocation"
RequestExecutionLevel admin
ShowInstDetails show

Var Password
Var Password2
Var NoPassword
Var PasswordField
Var Password2Field
Var NoPasswordBox

Page directory
Page custom KeyPage KeyPageLeave
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Function .onInit
  StrCpy $NoPassword ${BST_UNCHECKED}
  ${If} ${Silent}
    StrCpy $NoPassword ${BST_CHECKED}
  ${EndIf}
FunctionEnd

; Asked only when the folder has no key yet.
Function KeyPage
  ${If} ${FileExists} "$INSTDIR\default.pr4"
    Abort
  ${EndIf}
  nsDialogs::Create 1018
  Pop $0
  ${NSD_CreateLabel} 0 0 100% 24u "The server's private key is kept encrypted under this password; it is stored in keypass beside the programs, for the service to read."
  Pop $0
  ${NSD_CreateLabel} 0 30u 30% 12u "Password:"
  Pop $0
  ${NSD_CreatePassword} 32% 28u 60% 12u ""
  Pop $PasswordField
  ${NSD_CreateLabel} 0 46u 30% 12u "Once more:"
  Pop $0
  ${NSD_CreatePassword} 32% 44u 60% 12u ""
  Pop $Password2Field
  ${NSD_CreateCheckbox} 0 64u 100% 12u "No password (the key file alone opens the key)"
  Pop $NoPasswordBox
  nsDialogs::Show
FunctionEnd

Function KeyPageLeave
  ${NSD_GetState} $NoPasswordBox $NoPassword
  ${NSD_GetText} $PasswordField $Password
  ${NSD_GetText} $Password2Field $Password2
  ${If} $NoPassword == ${BST_CHECKED}
    Return
  ${EndIf}
  ${If} $Password == ""
    MessageBox MB_OK "Type a password, or tick 'No password'."
    Abort
  ${EndIf}
  ${If} $Password != $Password2
    MessageBox MB_OK "The two passwords differ."
    Abort
  ${EndIf}
FunctionEnd

Section "kestasrv"
  ; An earlier installation's service holds kestasrv.exe open: stop and
  ; remove it first; it is registered again below.
  ${If} ${FileExists} "$INSTDIR\kestasrv.exe"
    DetailPrint "Removing the service of the earlier installation"
    ExecWait '"$INSTDIR\kestasrv.exe" --remove-service'
  ${EndIf}

  SetOutPath "$INSTDIR"
  ; The folder holds the private key (and with a typed password the
  ; password): only the service's account (LocalSystem) and administrators
  ; may open it, not every user as under Program Files.
  ExecWait '"$SYSDIR\icacls.exe" "$INSTDIR" /inheritance:r /grant:r *S-1-5-18:(OI)(CI)F *S-1-5-32-544:(OI)(CI)F' $0
  ${If} $0 != 0
    DetailPrint "icacls could not restrict $INSTDIR (status $0): keep it private to the administrators"
  ${EndIf}
  File "${BUILD}\kestasrv.exe"
  File "${BUILD}\kestakey.exe"
  File "${BUILD}\kestapeer.exe"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  ${IfNot} ${FileExists} "$INSTDIR\default.pr4"
    ${GetParameters} $R0
    ClearErrors
    ${GetOptions} $R0 "/KEYPASSFILE=" $R1
    ${IfNot} ${Errors}
      DetailPrint "Creating the seed and the key (password from $R1)"
      ExecWait '"$INSTDIR\kestakey.exe" init --password-file "$R1" "$INSTDIR"' $0
    ${ElseIf} $NoPassword == ${BST_CHECKED}
      DetailPrint "Creating the seed and the key (no password)"
      ExecWait '"$INSTDIR\kestakey.exe" init --no-password "$INSTDIR"' $0
    ${Else}
      DetailPrint "Creating the seed and the key"
      FileOpen $1 "$INSTDIR\keypass" w
      FileWrite $1 "$Password$\n"
      FileClose $1
      ExecWait '"$INSTDIR\kestakey.exe" init --password-file "$INSTDIR\keypass" "$INSTDIR"' $0
    ${EndIf}
    ${If} $0 != 0
      MessageBox MB_OK|MB_ICONSTOP "kestakey.exe init failed (status $0)." /SD IDOK
      SetErrorLevel 2
      Quit
    ${EndIf}
  ${EndIf}

  DetailPrint "Registering and starting the service"
  ExecWait '"$INSTDIR\kestasrv.exe" --install-service' $0
  ${If} $0 != 0
    MessageBox MB_OK|MB_ICONSTOP "kestasrv.exe --install-service failed (status $0)." /SD IDOK
    SetErrorLevel 2
    Quit
  ${EndIf}
  ExecWait '"$SYSDIR\sc.exe" start kestasrv' $0

  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "kestasrv"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

; The seed, the keys, the profile, the log and the downloads stay: a later
; installation into the folder takes them up again.
Section "Uninstall"
  ExecWait '"$INSTDIR\kestasrv.exe" --remove-service'
  Delete "$INSTDIR\kestasrv.exe"
  Delete "$INSTDIR\kestakey.exe"
  Delete "$INSTDIR\kestapeer.exe"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
