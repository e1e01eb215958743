#!/usr/bin/env bash
# Checks orvex.inf against the driver's interface: the device interface class
# it names is the one in sys/orvexioctl.h, and the camera's hardware ID is one
# setting (CameraHardwareId) that every models line uses.
#   tests/windows/check-inf.sh
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
inf=$here/../../sys/windows/orvex.inf
header=$here/../../sys/orvexioctl.h
failures=0
check() { # description, condition result (0 = ok)
    if [ "$2" -eq 0 ]; then echo "ok: $1"; else echo "FAILED: $1"; failures=$((failures + 1)); fi
}

guid=$(sed -n 's/^#define ORVEX_INTERFACE_GUID_TEXT "\(.*\)"/\1/p' "$header")
inf_guid=$(sed -n 's/^OrvexInterfaceClass *= *"\(.*\)".*/\1/p' "$inf" | tr -d '\r')
[ -n "$guid" ] && [ "${inf_guid^^}" = "${guid^^}" ]
check "orvex.inf names the interface class $guid" $?

grep -q '^AddInterface *= *%OrvexInterfaceClass%' "$inf"
check "the install section adds that interface class" $?

grep -Eq '^AddService *= *orvex, *0x00000002, *OrvexService' "$inf"
check "the install section installs the orvex service as the device's function driver" $?

[ "$(grep -Ec '^CameraHardwareId *= *"USB\\VID_[0-9A-Fa-f]{4}&PID_[0-9A-Fa-f]{4}"' "$inf")" = 1 ]
check "CameraHardwareId is one USB\\VID_vvvv&PID_pppp string" $?

models=$(awk '/^\[OrvexModels/ { inside = 1; next } /^\[/ { inside = 0 } inside && /=/' "$inf")
[ -n "$models" ] && ! grep -v '%CameraHardwareId%' <<<"$models" | grep -q .
check "every models line installs for %CameraHardwareId%" $?

hw=$(awk '/^\[OrvexInstall\.NT\.HW\]/ { inside = 1; next } /^\[/ { inside = 0 } inside' "$inf" | tr -d '\r')
grep -Eq '^AddReg *= *OrvexSecurity *$' <<<"$hw"
check "the hardware section of the install adds the device's security" $?

security=$(awk '/^\[OrvexSecurity\]/ { inside = 1; next } /^\[/ { inside = 0 } inside' "$inf" | tr -d '\r')
sddl=$(sed -n 's/^HKR,,Security,,"\(.*\)".*/\1/p' <<<"$security")
[ "$sddl" = "D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GRGW;;;IU)" ]
check "the device's security gives SYSTEM and Administrators full access, interactive users read and write, and nobody else anything" $?

grep -Eq '^HKR,,DeviceCharacteristics,0x10001,0x100 *$' <<<"$security"
check "the device's characteristics ask for FILE_DEVICE_SECURE_OPEN" $?

exit $((failures != 0))
