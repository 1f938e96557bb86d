#!/usr/bin/python3
"""The logind client against logind's interface on a bus of the test's own.

A private dbus-daemon and python-dbusmock's logind template stand in for the
system's; the probe is pointed at that bus, and the mock's call log says what
reached logind. Both are ended, and their folder removed, whatever happens.
"""
import os
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

import dbus

PROBE = sys.argv[1]
MOCK = 'org.freedesktop.DBus.Mock'
MANAGER = 'org.freedesktop.login1.Manager'
SESSION = 'org.freedesktop.login1.Session'
failures = []


def check(what, got, want):
    if got != want:
        failures.append(f'{what}: got {got!r}, want {want!r}')


def start(args, **kw):
    return subprocess.Popen(args, start_new_session=True, **kw)


def stop(p):
    if p and p.poll() is None:
        os.killpg(p.pid, signal.SIGKILL)
    if p:
        p.wait(timeout=10)


def probe(address, *args, timeout=30):
    r = subprocess.run([PROBE, address, *args], capture_output=True, text=True, timeout=timeout)
    return r.returncode, r.stdout.splitlines()


def bus_config(folder):
    path = os.path.join(folder, 'bus.conf')
    with open(path, 'w') as f:
        f.write(f'''<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path={folder}/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
''')
    return path


def wait_for_name(bus, name):
    for _ in range(200):
        if bus.name_has_owner(name):
            return
        time.sleep(0.05)
    raise RuntimeError(f'{name} never appeared on the test bus')


def main():
    folder = tempfile.mkdtemp(prefix='qz-logind-')
    daemon = mock = None
    try:
        daemon = start(['dbus-daemon', '--nofork', '--nosyslog', f'--config-file={bus_config(folder)}',
                        '--print-address=1'], stdout=subprocess.PIPE, text=True)
        address = daemon.stdout.readline().strip()
        if not address:
            raise RuntimeError('dbus-daemon printed no address')
        env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=address)
        mock = start([sys.executable, '-m', 'dbusmock', '--system', '--template', 'logind'], env=env,
                     stdout=subprocess.DEVNULL)
        bus = dbus.bus.BusConnection(address)
        wait_for_name(bus, 'org.freedesktop.login1')
        logind = bus.get_object('org.freedesktop.login1', '/org/freedesktop/login1')

        # A remote session first, then the console's: the seat's active one is the last added.
        logind.AddSession('7', 'seat0', dbus.UInt32(1001), 'bert', False, dbus_interface=MOCK)
        logind.AddSession('3', 'seat0', dbus.UInt32(1000), 'anna', True, dbus_interface=MOCK)
        remote = bus.get_object('org.freedesktop.login1', '/org/freedesktop/login1/session/7')
        remote.UpdateProperties(SESSION, {'Remote': True, 'RemoteHost': '10.0.0.9', 'LockedHint': True},
                                dbus_interface=MOCK)
        remote.Set(SESSION, 'Seat', dbus.Struct(('', dbus.ObjectPath('/')), signature='so'),
                   dbus_interface='org.freedesktop.DBus.Properties')

        rc, out = probe(address, 'list')
        check('list exit', rc, 0)
        check('logind sessions', sorted(l for l in out if l.startswith('session ')), [
            'session 3|1000|anna|seat0||user|active|0|1|0',
            'session 7|1001|bert||10.0.0.9|user|online|1|0|1',
        ])
        check('console session', [l for l in out if l.startswith('console ')], ['console 3'])
        check('seam sessions', [l for l in out if l.startswith('seam ')], [
            'seam 0|Services|4|||0',
            'seam 3|Console|0|anna||0',
            'seam 7|Remote|4|bert|10.0.0.9|2',
        ])

        # Commands, and what each must leave in the mock's log. The template
        # knows no *WithFlags methods, as a logind before them: forced falls
        # back to the plain call, polite has no way to keep inhibitors and fails.
        logind.ClearCalls(dbus_interface=MOCK)
        cases = [
            (('lock', '3'), 0, [('LockSession', ['3'])]),
            (('logoff', '7'), 0, [('TerminateSession', ['7'])]),
            (('logoff', '0'), 1, []),
            (('poweroff', 'forced'), 0, [('PowerOffWithFlags', None), ('PowerOff', [False])]),
            (('reboot', 'polite'), 1, [('RebootWithFlags', None)]),
        ]
        with_flags = [
            (('reboot', 'forced'), 0, [('RebootWithFlags', [0])]),
            (('poweroff', 'polite'), 0, [('PowerOffWithFlags', [1])]),
        ]

        def run(table):
            for args, want_rc, want_calls in table:
                logind.ClearCalls(dbus_interface=MOCK)
                rc, out = probe(address, *args)
                check(f'{args} exit ({out})', rc, want_rc)
                calls = [(str(c[1]), [a for a in c[2]]) for c in logind.GetCalls(dbus_interface=MOCK)]
                # An unknown method never reaches the mock's log; only what it answered is there.
                want = [(m, a) for m, a in want_calls if a is not None]
                check(f'{args} calls', [(m, [bool(x) if isinstance(x, dbus.Boolean) else
                                             (int(x) if isinstance(x, (dbus.UInt64, dbus.UInt32)) else str(x))
                                             for x in a]) for m, a in calls], want)

        run(cases)
        logind.AddMethod(MANAGER, 'RebootWithFlags', 't', '', '', dbus_interface=MOCK)
        logind.AddMethod(MANAGER, 'PowerOffWithFlags', 't', '', '', dbus_interface=MOCK)
        run(with_flags)

        # Changes as logind signals them: logon and logoff, and the lock state a session's locker sets.
        console = bus.get_object('org.freedesktop.login1', '/org/freedesktop/login1/session/3')

        def logon_lock_unlock_logoff():
            logind.EmitSignal(MANAGER, 'SessionNew', 'so',
                              ['9', dbus.ObjectPath('/org/freedesktop/login1/session/9')], dbus_interface=MOCK)
            console.SetLockedHint(True, dbus_interface=SESSION)
            console.SetLockedHint(False, dbus_interface=SESSION)
            logind.EmitSignal(MANAGER, 'SessionRemoved', 'so',
                              ['9', dbus.ObjectPath('/org/freedesktop/login1/session/9')], dbus_interface=MOCK)

        watcher = start([PROBE, address, 'watch', '4'], stdout=subprocess.PIPE, text=True)
        try:
            ready, _, _ = select.select([watcher.stdout], [], [], 20)
            check('watch ready', watcher.stdout.readline().strip() if ready else None, 'ready')
            logon_lock_unlock_logoff()
            out, _ = watcher.communicate(timeout=30)
            check('changes', out.splitlines(), ['change new 9', 'change locked 3', 'change unlocked 3',
                                                'change removed 9'])
        finally:
            stop(watcher)

        # The same, as the service's session-change controls (logon 5, logoff 6, lock 7, unlock 8).
        service = start([PROBE, address, 'dispatch', '4'], stdout=subprocess.PIPE, text=True)
        try:
            ready, _, _ = select.select([service.stdout], [], [], 20)
            check('service ready', service.stdout.readline().strip() if ready else None, 'ready')
            logon_lock_unlock_logoff()
            out, _ = service.communicate(timeout=30)
            check('controls', out.splitlines(), ['control 5 9', 'control 7 3', 'control 8 3', 'control 6 9'])
        finally:
            stop(service)

        # logind gone from a bus that is there: refused at once, not waited for.
        stop(mock)
        mock = None
        rc, out = probe(address, 'lock', '3')
        check('no logind on the bus', (rc, out[:1]), (1, ['fail EHOSTUNREACH']))
        rc, out = probe(address, 'list')
        check('list without logind', rc, 1)
        # No bus at all.
        rc, out = probe(f'unix:path={folder}/none', 'list')
        check('no bus', (rc, out), (1, ['fail ENOENT']))
        # A socket that takes the connection and never answers: the time-out ends it.
        silent = socket.socket(socket.AF_UNIX)
        silent.bind(f'{folder}/silent')
        silent.listen(4)
        try:
            rc, out = probe(f'unix:path={folder}/silent', 'lock', '3', timeout=60)
            check('silent bus', (rc, out), (1, ['fail ETIMEDOUT']))
        except subprocess.TimeoutExpired:
            failures.append('a silent bus held the call past 60 s')
        silent.close()
    finally:
        stop(mock)
        stop(daemon)
        shutil.rmtree(folder, ignore_errors=True)

    for f in failures:
        print('FAIL', f)
    print(f'{len(failures)} failure(s)')
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
