#!/usr/bin/env bash
# Passes when the Windows program imports only DLLs that Windows itself ships
# (the compiler's runtime must be linked in statically).
#   check-imports.sh OBJDUMP PROGRAM.exe
set -eu
objdump=$1 program=$2
dlls=$("$objdump" -p "$program" | sed -n 's/^[[:space:]]*DLL Name: //p')
echo "imports: $(echo $dlls)"
[ -n "$dlls" ] || { echo "no import table found"; exit 1; }
status=0
for dll in $dlls; do
  case "${dll,,}" in
    kernel32.dll | msvcrt.dll | ws2_32.dll | user32.dll | advapi32.dll) ;;
    *) echo "not shipped with Windows: $dll"; status=1 ;;
  esac
done
exit "$status"
