"""Writes this namespace's system log into a file, for hand runs inside testing/nsrun, where no log
daemon runs: a datagram socket is put at /dev/log (in this namespace only) and every record it
receives is appended to FILE as one line. FILE exists once the socket is in place, so a script can
wait for it before starting a program that logs there. Runs until killed.

usage: syslog_file.py FILE
"""
import os
import socket
import sys

from private_mounts import in_own_namespace, own_dev_entries


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__.strip().splitlines()[-1])
    if not in_own_namespace():
        sys.exit("syslog_file.py: run it inside testing/nsrun (it replaces /dev/log)")
    path = os.path.abspath(sys.argv[1])
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    where = path + ".sock"
    if os.path.lexists(where):
        os.unlink(where)
    sock.bind(where)
    own_dev_entries({"log": where})
    with open(path, "a", buffering=1) as out:
        while True:
            record = sock.recv(65536).decode(errors="replace").rstrip("\n")
            out.write(record.replace("\n", " ") + "\n")


if __name__ == "__main__":
    main()
