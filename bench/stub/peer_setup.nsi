; The peer installer of bench/stub_run.sh: the stub's job on the same
; payload, done by an installer made with Debian's nsis package.
;   makensis -DMAIN=main.exe -DFILES=folder -DOUT=Peer.exe peer_setup.nsi
; The main program is packed with LZMA (each file its own stream, not
; solid, so nothing is unpacked to a temporary file first); the stored files
; are stored as they are; the installer checks the CRC32 of its whole file
; before it writes anything. Silent: it writes the main program and the
; stored files (with their times) into a fresh folder under TEMP, starts
; the main program and waits for it, removes the folder and ends with the
; main program's exit code.
Unicode true
SetCompressor lzma
CRCCheck force
SilentInstall silent
RequestExecutionLevel user
ShowInstDetails nevershow
AutoCloseWindow true
Name "Bench"
OutFile "${OUT}"

Section
  ; $PLUGINSDIR: a new folder with a unique name under TEMP.
  InitPluginsDir
  SetOutPath "$PLUGINSDIR"
  SetDateSave on
  SetCompress auto
  File "/oname=norvel.setup" "${MAIN}"
  SetCompress off
  File "${FILES}/*.dat"
  ExecWait '"$PLUGINSDIR\norvel.setup" -sfx_path "$EXEDIR" -sfx_dir "$PLUGINSDIR"' $0
  SetOutPath "$TEMP"
  RMDir /r "$PLUGINSDIR"
  SetErrorLevel $0
SectionEnd
