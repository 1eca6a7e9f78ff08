#!/usr/bin/env bash
# A small tmpfs for the disk-full tests of the stub, mounted for the test
# run and unmounted after it:
#   tiny_temp.sh mount DIR SIZE
#   tiny_temp.sh umount DIR
# Mounting needs root; where it is refused, DIR holds no ".mounted" marker
# and the tests that need it skip with a message.
set -u
case "${1:-}" in
  mount)
    mkdir -p "$2"
    mountpoint -q "$2" && umount "$2"
    if [ "$(id -u)" = 0 ] && mount -t tmpfs -o "size=$3" sfx-tiny-temp "$2" 2>/dev/null; then
      touch "$2/.mounted"
      echo "tiny_temp: $3 tmpfs at $2"
    else
      echo "tiny_temp: no tmpfs could be mounted (needs root): the disk-full cases skip"
    fi
    ;;
  umount)
    if mountpoint -q "$2"; then umount "$2"; fi
    ;;
  *)
    echo "usage: $0 mount DIR SIZE | umount DIR" >&2
    exit 2
    ;;
esac
exit 0
