; The agent's setup program: installs QZService with its companions, registers
; and starts the service, and removes it all again. Silent with /S or with
; the switches self-update passes (/SP- /VERYSILENT /SUPPRESSMSGBOXES). Over
; an installed agent it overwrites nothing: it writes the whole new version
; into Versions\next beside the running one and hands over to the watcher
; (the new restart.exe /update), which checks it, switches to it by renames,
; restarts the service and keeps it only once it has proved itself (run as
; the self-update, by an exchange with the server), else puts the previous
; version back; the watcher turns "<name>.start" beside this program into
; "<name>.ok" on success. Where no update publisher is pinned, it pins the
; build's own signer.
;
; makensis -DVERSION=1.2.3.4 -DSRCDIR=<folder with the programs> -DOUTFILE=<setup.exe>
;          -DPUBLISHER_PIN_FILE=<the build's publisher-pin.txt> [-DX64] QZSetup.nsi

Unicode true
!ifdef X64
  Target amd64-unicode
!endif
SetCompressor /SOLID lzma

!include "FileFunc.nsh"
!include "LogicLib.nsh"

!ifndef VERSION
  !error "VERSION is required"
!endif
!ifndef SRCDIR
  !error "SRCDIR is required"
!endif
!ifndef PUBLISHER_PIN_FILE
  !error "PUBLISHER_PIN_FILE is required"
!endif
; The key pin of the build's signer: the update publisher where none is given.
!define /file DEFAULT_PUBLISHER "${PUBLISHER_PIN_FILE}"
!ifndef OUTFILE
  !define OUTFILE "QZSetup.exe"
!endif

; Signed as written: the setup program, and the uninstaller before it goes in.
!ifdef SIGN_SCRIPT
  !finalize 'bash "${SIGN_SCRIPT}" "%1" "${SIGN_P12}" "${SIGN_PASSWORD_FILE}"'
  !uninstfinalize 'bash "${SIGN_SCRIPT}" "%1" "${SIGN_P12}" "${SIGN_PASSWORD_FILE}"'
!endif

!define SERVICE "TallistoClient"
!define PRODUCT "Tallisto Client"
!define COMPANY "Korvane Inc"
!define UNINSTKEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\TallistoClient"
!define EVENTKEY "SYSTEM\CurrentControlSet\Services\EventLog\Application\Tallisto Client"
; The agent's own key, which it reads through the 32-bit view on every system.
!define AGENTKEY "SOFTWARE\Ostrune\KorvaneGuard"

; Key pins from the command line (/UPDATEPUBLISHER=..., /SERVERPIN=...), and
; the opt-out of the update check (/ALLOWUNSIGNEDUPDATES=1, or 0 to take it back).
Var UpdatePublisher
Var ServerPin
Var AllowUnsigned
; The remote addresses the agent's firewall rule admits (/FIREWALLSCOPE=10.20.0.0/16,LocalSubnet);
; the agent checks the form and opens nothing for one it can't read.
Var FirewallScope
; 1 over an installed agent: the new version is staged and switched to by the watcher.
Var Upgrade

Name "${PRODUCT}"
OutFile "${OUTFILE}"
RequestExecutionLevel admin
ShowInstDetails show
!ifdef X64
  InstallDir "$PROGRAMFILES64\Tallisto"
!else
  InstallDir "$PROGRAMFILES\Tallisto"
!endif
InstallDirRegKey HKLM "${UNINSTKEY}" "InstallLocation"

VIProductVersion "${VERSION}"
VIAddVersionKey "ProductName" "${PRODUCT}"
VIAddVersionKey "CompanyName" "${COMPANY}"
VIAddVersionKey "FileDescription" "${PRODUCT} Setup"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "LegalCopyright" "${COMPANY}"

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Function .onInit
  !ifdef X64
    SetRegView 64
  !endif
  ; The switches of the update command line mean a silent run.
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/VERYSILENT" $R1
  ${IfNot} ${Errors}
    SetSilent silent
  ${EndIf}
  ClearErrors
  ${GetOptions} $R0 "/UPDATEPUBLISHER=" $UpdatePublisher
  ClearErrors
  ${GetOptions} $R0 "/SERVERPIN=" $ServerPin
  ClearErrors
  ${GetOptions} $R0 "/ALLOWUNSIGNEDUPDATES=" $AllowUnsigned
  ClearErrors
  ${GetOptions} $R0 "/FIREWALLSCOPE=" $FirewallScope
FunctionEnd

Function un.onInit
  !ifdef X64
    SetRegView 64
  !endif
FunctionEnd

; Stops the agent and waits until its program can be replaced.
!macro StopAgent
  ExecWait '"$SYSDIR\net.exe" stop ${SERVICE}' $0
  DetailPrint "Stopping the service: $0"
  StrCpy $1 0
  ${Do}
    ClearErrors
    FileOpen $2 "$INSTDIR\QZService.exe" a
    ${IfNot} ${Errors}
      FileClose $2
      ${Break}
    ${EndIf}
    IfFileExists "$INSTDIR\QZService.exe" 0 done
    IntOp $1 $1 + 1
    ${If} $1 > 60
      ${Break}
    ${EndIf}
    Sleep 500
  ${Loop}
  done:
!macroend

Section "Install"
  ${If} $AllowUnsigned != ""
  ${AndIf} $AllowUnsigned != "1"
  ${AndIf} $AllowUnsigned != "0"
    SetErrorLevel 2
    Abort "/ALLOWUNSIGNEDUPDATES= takes 1 or 0, not $AllowUnsigned"
  ${EndIf}

  ; The program folder gets the list of Program Files wherever it is, before
  ; anything of ours goes in: where the folder's parent lets users change it
  ; (a folder at a drive's root), they could replace programs that run as
  ; SYSTEM. The action library does it from the plug-ins folder; a folder that
  ; can't be secured ends the installation before the agent is touched, and
  ; so does one users could change before that holds anything we don't ship.
  InitPluginsDir
  SetOutPath "$PLUGINSDIR"
  File "${SRCDIR}\QZConfigAction.dll"
  System::Call '$PLUGINSDIR\QZConfigAction.dll::SecureFolderForSetup(w "$INSTDIR", w .r1, i ${NSIS_MAX_STRLEN}) i .r0 ?u'
  DetailPrint "Securing the program folder: $0 $1"
  ${If} $0 != 0
    SetErrorLevel 2
    MessageBox MB_ICONSTOP "Cannot install into $INSTDIR: $1" /SD IDOK
    Abort "Cannot install into $INSTDIR: $1"
  ${EndIf}

  ; Over an installed agent nothing that runs is touched here: the new version
  ; goes whole into Versions\next, for the watcher to check and switch to.
  StrCpy $Upgrade 0
  ${If} ${FileExists} "$INSTDIR\QZService.exe"
    StrCpy $Upgrade 1
  ${EndIf}
  ${If} $Upgrade == 1
    ${If} ${FileExists} "$INSTDIR\Versions\switch.txt"
      SetErrorLevel 2
      Abort "An update of the agent is under way already"
    ${EndIf}
    RMDir /r "$INSTDIR\Versions\next"
    CreateDirectory "$INSTDIR\Versions"
    SetOutPath "$INSTDIR\Versions\next"
  ${Else}
    SetOutPath "$INSTDIR"
    !insertmacro StopAgent
  ${EndIf}
  SetOverwrite on
  File "${SRCDIR}\QZService.exe"
  File "${SRCDIR}\restart.exe"
  File "${SRCDIR}\QZMessenger.exe"
  File "${SRCDIR}\QZScreen.exe"
  File "${SRCDIR}\DOZudezoz.exe"
  File "${SRCDIR}\QZManager.exe"
  ${If} $Upgrade == 1
    WriteUninstaller "$INSTDIR\Versions\next\uninstall.exe"
  ${Else}
    WriteUninstaller "$INSTDIR\uninstall.exe"
  ${EndIf}
  SetOutPath "$INSTDIR"

  ; The event-log source reads its texts from the agent's message table.
  WriteRegExpandStr HKLM "${EVENTKEY}" "EventMessageFile" "$INSTDIR\QZService.exe"
  WriteRegDWORD HKLM "${EVENTKEY}" "TypesSupported" 7

  ; Pins given on the command line are in place before the agent starts and reads them.
  ; Without one, and with none from before (an administrator's, or an earlier
  ; default), the build's signer is pinned: a default installation runs only
  ; updates its builder signed, and an upgrade or self-update, which passes no
  ; pin, keeps what was chosen.
  SetRegView 32
  ${If} $UpdatePublisher != ""
    WriteRegStr HKLM "${AGENTKEY}" "UpdatePublisher" $UpdatePublisher
  ${Else}
    ReadRegStr $0 HKLM "${AGENTKEY}" "UpdatePublisher"
    ${If} $0 == ""
      WriteRegStr HKLM "${AGENTKEY}" "UpdatePublisher" "${DEFAULT_PUBLISHER}"
      DetailPrint "Pinned the build's update publisher ${DEFAULT_PUBLISHER}"
    ${EndIf}
  ${EndIf}
  ${If} $AllowUnsigned != ""
    WriteRegStr HKLM "${AGENTKEY}" "AllowUnsignedUpdates" $AllowUnsigned
  ${EndIf}
  ${If} $ServerPin != ""
    WriteRegStr HKLM "${AGENTKEY}" "ServerKeyPin" $ServerPin
  ${EndIf}
  ${If} $FirewallScope != ""
    WriteRegStr HKLM "${AGENTKEY}" "FirewallRemoteAddresses" $FirewallScope
  ${EndIf}
  !ifdef X64
    SetRegView 64
  !endif

  ${GetBaseName} "$EXEFILE" $R0
  ${If} $Upgrade == 1
    ; The watcher outlives the service's stop; this program waits for its verdict.
    ; Run by the agent (its start marker beside this program), the new version
    ; proves itself by an exchange with the server its predecessor reached.
    SetRegView 32
    ReadRegStr $R1 HKLM "${UNINSTKEY}" "DisplayVersion"
    ReadRegDWORD $R2 HKLM "${AGENTKEY}" "UpdateTrialSeconds"
    !ifdef X64
      SetRegView 64
      ReadRegStr $R1 HKLM "${UNINSTKEY}" "DisplayVersion"
    !endif
    ${If} $R2 == ""
      StrCpy $R2 600
    ${EndIf}
    StrCpy $R3 0
    StrCpy $R4 ""
    ${If} ${FileExists} "$EXEDIR\$R0.start"
      StrCpy $R3 1
      StrCpy $R4 '"$EXEDIR\$R0.start"'
    ${EndIf}
    ExecWait '"$INSTDIR\Versions\next\restart.exe" /update "$INSTDIR" "$R1" "${VERSION}" $R3 $R2 $R4' $0
    DetailPrint "The new version's trial: $0"
  ${Else}
    ExecWait '"$INSTDIR\QZService.exe" /INSTALL /SILENT' $0
    DetailPrint "Registering the service: $0"
    ExecWait '"$SYSDIR\net.exe" start ${SERVICE}' $0
    DetailPrint "Starting the service: $0"
  ${EndIf}
  ${If} $0 != 0
    SetErrorLevel 2
    ; The previous version runs, as it was: its entry stays as it was too.
    Return
  ${EndIf}
  ; The manager's Control Panel entry; a "config.ini" left by a deployment
  ; tool is applied on the way (the manager restarts the service then).
  ExecWait '"$INSTDIR\QZManager.exe" /register_cp' $1
  DetailPrint "Control Panel entry and unattended configuration: $1"

  WriteRegStr HKLM "${UNINSTKEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKLM "${UNINSTKEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTKEY}" "Publisher" "${COMPANY}"
  WriteRegStr HKLM "${UNINSTKEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTKEY}" "DisplayIcon" "$INSTDIR\QZService.exe"
  WriteRegStr HKLM "${UNINSTKEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTKEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTKEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTKEY}" "NoRepair" 1

SectionEnd

Section "Uninstall"
  ExecWait '"$INSTDIR\QZManager.exe" /unregister_cp' $0
  ExecWait '"$SYSDIR\net.exe" stop ${SERVICE}' $0
  ExecWait '"$INSTDIR\QZService.exe" /UNINSTALL /SILENT' $0
  DetailPrint "Removing the service: $0"
  ; The stop is reported before the service's process has ended: the program
  ; can be in use a little longer.
  StrCpy $1 0
  ${Do}
    ClearErrors
    Delete "$INSTDIR\QZService.exe"
    ${IfNot} ${Errors}
      ${Break}
    ${EndIf}
    IntOp $1 $1 + 1
    ${If} $1 > 60
      Delete /REBOOTOK "$INSTDIR\QZService.exe"
      ${Break}
    ${EndIf}
    Sleep 500
  ${Loop}
  Delete "$INSTDIR\restart.exe"
  Delete "$INSTDIR\QZMessenger.exe"
  Delete "$INSTDIR\QZScreen.exe"
  Delete "$INSTDIR\DOZudezoz.exe"
  Delete "$INSTDIR\QZManager.exe"
  Delete "$INSTDIR\uninstall.exe"
  ; Every version kept or staged beside the running one.
  RMDir /r "$INSTDIR\Versions"
  RMDir "$INSTDIR"
  DeleteRegKey HKLM "${EVENTKEY}"
  DeleteRegKey HKLM "${UNINSTKEY}"
  ; The data folder with the settings and logs stays for a later installation.
SectionEnd
