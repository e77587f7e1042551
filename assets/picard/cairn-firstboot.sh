#!/bin/bash
# Sets this Raspberry Pi up as the library box, from the library drive. Put
# on the memory card by the library installer ("Finish a Raspberry Pi memory
# card") and started by cairn-firstboot.service at every start until it has
# worked once: it finds the library drive on a USB port and runs the
# library's own SETUP-Raspberry-Pi.sh from it with the installer's answers.
set -u

# Everything the script touches lies under CAIRN_ROOT when it is set (to try
# the script out on another computer); on the Pi it is empty.
R="${CAIRN_ROOT:-}"
B="$R/boot/firmware"
[ -f "$B/cairn/cairn-firstboot.sh" ] || B="$R/boot"
CARD="$B/cairn"
LOG="$CARD/setup-log.txt"
MNT="$R/mnt/hollowmere-library"
PROBE="$R/run/cairn-probe"

log() { echo "$(date '+%Y-%m-%d %H:%M:%S') $*" >>"$LOG"; }

# The activity light: a heartbeat while working, fast blinking when stuck.
led() {
  local l
  for l in "$R/sys/class/leds/ACT" "$R/sys/class/leds/led0"; do
    [ -d "$l" ] || continue
    case "$1" in
      heartbeat) echo heartbeat >"$l/trigger" ;;
      fast) echo timer >"$l/trigger" && echo 100 >"$l/delay_on" && echo 100 >"$l/delay_off" ;;
      normal) echo mmc0 >"$l/trigger" || echo default-on >"$l/trigger" ;;
    esac 2>/dev/null
  done
}

stopped() {
  log "STOPPED: $* It tries again at the next start."
  led fast
  exit 1
}

# One answer from settings.txt (KEY=value lines; never run as a script).
answer() { sed -n "s/^$1=//p" "$CARD/settings.txt" 2>/dev/null | head -n 1 | tr -d '\r'; }

led heartbeat
log "Starting the library box set-up."
[ -f "$CARD/settings.txt" ] || stopped "The installer's answers (settings.txt) are missing from the card."

NAME="$(answer WIFI_NAME)"
PASS="$(answer WIFI_PASS)"
COUNTRY="$(answer COUNTRY)"
BOX="$(answer CAIRN)"
[ -n "$BOX" ] || BOX="$(answer SLIDE)"
opts=(--yes --name "$NAME" --password "$PASS" --country "$COUNTRY")
if [ "$BOX" = y ]; then opts+=(--cairn); else opts+=(--no-cairn); fi
if [ "$(answer BATTERY)" = y ]; then opts+=(--battery); else opts+=(--no-battery); fi
if [ "$(answer SCREEN)" = y ]; then opts+=(--screen); else opts+=(--no-screen); fi

# The disk the Pi started from never holds the library.
bootdisk="$(lsblk -no PKNAME "$(findmnt -no SOURCE /)" 2>/dev/null | head -n 1)"

# The folder (the top or one level down) that holds the library's set-up.
library_in() {
  local top="$1" d
  for d in "$top" "$top"/*/; do
    d="${d%/}"
    if [ -f "$d/SETUP-Raspberry-Pi.sh" ] && [ -f "$d/START-Linux.sh" ]; then
      echo "$d"
      return 0
    fi
  done
  return 1
}

mount_options() {
  case "$1" in
    vfat | exfat | ntfs | ntfs3) echo "rw,uid=1000,gid=1000,umask=022" ;;
    *) echo "rw" ;;
  esac
}

find_library() {
  local name fstype type pk where dir
  while read -r name fstype type pk; do
    [ "$type" = part ] || continue
    [ -n "$bootdisk" ] && [ "$pk" = "$bootdisk" ] && continue
    case "$fstype" in exfat | vfat | ntfs | ntfs3 | ext2 | ext3 | ext4 | btrfs | xfs | f2fs) ;; *) continue ;; esac
    where="$(findmnt -no TARGET "/dev/$name" 2>/dev/null | head -n 1)"
    if [ -z "$where" ]; then
      mkdir -p "$PROBE"
      mount -o ro "/dev/$name" "$PROBE" 2>/dev/null || continue
      where="$PROBE"
    fi
    if library_in "$where" >/dev/null; then
      local rel
      rel="$(library_in "$where")"
      rel="${rel#"$where"}"
      [ "$where" = "$PROBE" ] && umount "$PROBE"
      [ "$where" != "$PROBE" ] && [ "$where" != "$MNT" ] && umount "$where" 2>/dev/null
      mkdir -p "$MNT"
      if ! findmnt -no TARGET "$MNT" >/dev/null 2>&1; then
        mount -o "$(mount_options "$fstype")" "/dev/$name" "$MNT" || continue
      fi
      dir="$MNT$rel"
      echo "$dir"
      return 0
    fi
    [ "$where" = "$PROBE" ] && umount "$PROBE"
  done < <(lsblk -rno NAME,FSTYPE,TYPE,PKNAME 2>/dev/null)
  return 1
}

library=""
for _ in $(seq 1 120); do
  library="$(find_library)" && break
  library=""
  sleep 5
done
[ -n "$library" ] || stopped "No library drive was found on the USB ports in 10 minutes."
log "Found the library in $library; running its set-up (Wi-Fi $NAME, country $COUNTRY)."

if ! bash "$library/SETUP-Raspberry-Pi.sh" "${opts[@]}" >>"$LOG" 2>&1; then
  stopped "The library's set-up (SETUP-Raspberry-Pi.sh) did not work; its messages are above."
fi

systemctl disable cairn-firstboot.service >/dev/null 2>&1
rm -f "$R/etc/systemd/system/cairn-firstboot.service"
sed -i '/^WIFI_PASS=/d' "$CARD/settings.txt"
[ -f "$B/user-data" ] && sed -i '/^  passwd: /d' "$B/user-data"
{
  echo "The library box was set up on $(date '+%Y-%m-%d %H:%M')."
  echo "Join the Wi-Fi $NAME and open http://192.168.4.1:8096"
  echo "The library drive's PI-WIFI-CARD.html has a card to print with these details."
} >"$CARD/done.txt"
log "Done: the Pi restarts now."
led normal
sync
systemctl reboot
