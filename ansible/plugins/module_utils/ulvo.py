# -*- coding: utf-8 -*-
# Copyright: Norvane ULVO team
# MIT License (see LICENSE in the repository)
"""What the norvane.ulvo modules share: finding and running the two programs,
the meaning of the tool's exit statuses, reading the companion's JSON lines and
the run history, and handing the Storage Manager password to the tool without
putting it into any process's argument list."""

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import ctypes
import json
import os
import struct
import subprocess

TOOL = 'norvane-ulvo-failover'
COMPANION = 'norvane-ulvo-accounts'
PROGRAM_DIRS = ['/usr/sbin', '/usr/local/sbin', '/sbin']

# The tool's exit statuses and what each means.
STATUS_MEANINGS = {
    0: 'every batch was accepted',
    2: 'the command line could not be parsed',
    10: 'the command line is incomplete or contradictory',
    20: 'the gateway root cannot be examined, or the lock directory cannot be created',
    50: 'a Storage Manager request failed (no reply, an HTTP error, an unexpected reply)',
    80: 'the lock file cannot be opened or locked',
    90: 'another run held the lock for the whole minute of waiting',
    110: 'Storage Manager answered 429 (too many requests)',
    120: 'Storage Manager refused: backend type is mandatory (BackendTypeMandateErr)',
    130: 'Storage Manager refused: invalid backend type (InvalidBackendTypeErr)',
    255: 'settings, account selection or account errors, or no valid account to process',
}

# The module options that choose the accounts; exactly one is given.
SELECTION = ('account', 'list_file', 'upstream_uuid')
SELECTION_SPEC = dict(
    account=dict(type='str'),
    list_file=dict(type='path'),
    upstream_uuid=dict(type='str'),
)

SELECTION_OPTIONS = (
    ('account', '--account'),
    ('list_file', '--in'),
    ('upstream_uuid', '--upstream-uuid'),
)

# The reason a plan gives for an account that is already where the run would
# move it, by direction: its reason code, and its text (for a plan without codes).
ALREADY_THERE = {
    'failover': ('already_in_failover', 'account is already in failover state'),
    'failback': ('not_in_failover', 'account is not in failover state'),
}
OTHER_UPSTREAM = ('other_upstream', 'account belongs to different upstream: ')

# Shown in the tool's argument list in place of the password.
PASSWORD_PLACEHOLDER = '********'
# The environment variable whose value area carries the password into the
# tool's memory; the tool itself never reads it.
SECRET_VARIABLE = 'NORVANE_ULVO_ARG'

_PTRACE_TRACEME = 0
_PTRACE_DETACH = 17


def status_meaning(rc):
    """The tool's own words for an exit status."""
    if rc is None:
        return None
    if rc < 0:
        return 'ended by signal %d' % -rc
    return STATUS_MEANINGS.get(rc, 'unknown exit status %d' % rc)


def program(module, name):
    """The path of one of the two programs; fails the module when it is missing."""
    return module.get_bin_path(name, required=True, opt_dirs=PROGRAM_DIRS)


def selection_args(params):
    """The tool's selection options for the module's account, list_file or upstream_uuid."""
    for key, option in SELECTION_OPTIONS:
        if params.get(key):
            return [option, params[key]]
    return []


def json_lines(text):
    """The JSON objects of a text of one object a line; other lines are left out."""
    records = []
    for line in text.splitlines():
        line = line.strip()
        if not line.startswith('{'):
            continue
        try:
            records.append(json.loads(line))
        except ValueError:
            continue
    return records


def first_line(text):
    """The first non-empty line of a text, or None."""
    for line in (text or '').splitlines():
        if line.strip():
            return line
    return None


def run_companion(module, args):
    """Runs norvane-ulvo-accounts with args; returns (rc, stdout, stderr)."""
    argv = [program(module, COMPANION)] + list(args)
    return module.run_command(argv, check_rc=False, environ_update={'LC_ALL': 'C'})


def plan(module, direction, params):
    """The companion's plan for a run with this selection: a dict with rc,
    message (its standard error), lock, batches, left_out and summary."""
    args = ['plan', '--' + direction] + selection_args(params)
    args += ['--batch-size', str(params['batch_size']), '--json']
    rc, out, err = run_companion(module, args)
    result = {'rc': rc, 'message': first_line(err), 'lock': None, 'batches': [],
              'left_out': [], 'summary': None}
    for record in json_lines(out):
        kind = record.pop('type', None)
        if kind == 'batch':
            result['batches'].append(record)
        elif kind == 'left_out':
            result['left_out'].append(record)
        elif kind in ('lock', 'summary'):
            result[kind] = record
    return result


def nothing_to_do(planned, direction, params):
    """True when a plan sends nothing only because every account it found is
    already in the target state (or, for an upstream, belongs to another one)."""
    if planned['batches'] or not planned['left_out']:
        return False
    def has_reason(left, reason):
        code, text = reason
        if 'code' in left:
            return left['code'] == code
        return left.get('reason', '').startswith(text)

    already = 0
    for left in planned['left_out']:
        if has_reason(left, ALREADY_THERE[direction]):
            already += 1
        elif not (params.get('upstream_uuid') and has_reason(left, OTHER_UPSTREAM)):
            return False
    return already > 0


def plan_diff(planned, direction):
    """The accounts a run would move, in Ansible's before/after diff form."""
    before_state = 'failback' if direction == 'failover' else 'failover'
    before = []
    after = []
    for batch in planned['batches']:
        for account in batch.get('accounts', []):
            before.append('%s: %s\n' % (account, before_state))
            after.append('%s: %s\n' % (account, direction))
    return {
        'before_header': 'accounts before the %s' % direction,
        'after_header': 'accounts after the %s' % direction,
        'before': ''.join(before),
        'after': ''.join(after),
    }


def history_supported(module):
    """Whether the companion keeps a run history to read."""
    rc, _out, _err = run_companion(module, ['history', '--json', '--limit', '1'])
    return rc == 0


def history_runs(module, limit=None):
    """The runs of the history, newest first; None when there is no history command."""
    args = ['history', '--json']
    if limit:
        args += ['--limit', str(limit)]
    rc, out, _err = run_companion(module, args)
    if rc != 0:
        return None
    return json_lines(out)


def history_run_of_pid(module, pid, not_before=None):
    """The newest run of the history started by process pid (not earlier than
    not_before, an RFC 3339 text), or None."""
    runs = history_runs(module, limit=20)
    for run in runs or []:
        if run.get('pid') != pid:
            continue
        if not_before and str(run.get('time', '')) < not_before:
            continue
        return run
    return None


def history_show(module, run_id):
    """(run, batches) of one run of the history; (None, []) when it cannot be read."""
    rc, out, _err = run_companion(module, ['history', 'show', run_id, '--json'])
    if rc != 0:
        return None, []
    records = json_lines(out)
    if not records:
        return None, []
    return records[0], [r for r in records[1:] if 'batch' in r]


def history_remaining(module, run_id):
    """The list file that finishes what run_id did not, or None."""
    rc, out, _err = run_companion(module, ['history', 'remaining', run_id])
    if rc != 0:
        return None
    return out


def remaining_accounts(text):
    """The account names of a list file's text."""
    names = []
    for line in (text or '').splitlines():
        line = line.strip()
        if line and not line.startswith('#'):
            names.append(line)
    return names


def batch_totals(batches):
    """Accounts sent and batch counts by outcome, from the history's batch records."""
    totals = {'sent': 0, 'accepted': 0, 'refused': 0, 'unknown': 0, 'not_sent': 0,
              'never_sent': 0}
    for batch in batches:
        outcome = batch.get('outcome')
        if outcome in totals:
            totals[outcome] += 1
        if outcome in ('accepted', 'refused', 'unknown'):
            totals['sent'] += len(batch.get('accounts') or [])
    return totals


class PasswordHandoverError(Exception):
    """The password could not be handed to the tool without showing it."""


def _libc_ptrace():
    libc = ctypes.CDLL(None, use_errno=True)
    ptrace = libc.ptrace
    ptrace.restype = ctypes.c_long
    ptrace.argtypes = [ctypes.c_long, ctypes.c_long, ctypes.c_void_p, ctypes.c_void_p]
    return ptrace


def _read_string(mem, address, limit=65536):
    data = b''
    while len(data) < limit:
        chunk = os.pread(mem, 256, address + len(data))
        if not chunk:
            break
        end = chunk.find(b'\0')
        if end >= 0:
            return data + chunk[:end]
        data += chunk
    return data


def _hand_over(pid, index, secret):
    """With the tool stopped at its first instruction, points its argv[index]
    at the value area of SECRET_VARIABLE in its environment and writes the
    secret there. The argument area (what /proc/PID/cmdline and ps show) keeps
    the placeholder."""
    with open('/proc/%d/stat' % pid, 'rb') as stat:
        fields = stat.read().rsplit(b')', 1)[1].split()
    # Field 28, startstack: where argc sits, followed by the argv and envp arrays.
    start_stack = int(fields[25])
    word = ctypes.sizeof(ctypes.c_void_p)
    pack = '=Q' if word == 8 else '=I'
    mem = os.open('/proc/%d/mem' % pid, os.O_RDWR | os.O_CLOEXEC)
    try:
        argc = struct.unpack(pack, os.pread(mem, word, start_stack))[0]
        if index >= argc:
            raise PasswordHandoverError('argument %d not found in the tool' % index)
        slot = start_stack + word * (1 + index)
        argument = struct.unpack(pack, os.pread(mem, word, slot))[0]
        if _read_string(mem, argument) != PASSWORD_PLACEHOLDER.encode():
            raise PasswordHandoverError('the placeholder is not where it was put')
        prefix = (SECRET_VARIABLE + '=').encode()
        envp = start_stack + word * (argc + 2)
        while True:
            entry = struct.unpack(pack, os.pread(mem, word, envp))[0]
            if entry == 0:
                raise PasswordHandoverError('the carrier variable is missing')
            text = _read_string(mem, entry)
            if text.startswith(prefix):
                value = entry + len(prefix)
                if len(text) - len(prefix) != len(secret):
                    raise PasswordHandoverError('the carrier variable has the wrong size')
                os.pwrite(mem, secret, value)
                os.pwrite(mem, struct.pack(pack, value), slot)
                return
            envp += word
    finally:
        os.close(mem)


def run_with_password(argv, password_index, password, env=None):
    """Runs argv, in which argv[password_index] is PASSWORD_PLACEHOLDER, with
    the password in its place as the tool reads it; returns (rc, stdout, stderr,
    pid).

    The tool blanks its password argument once read, but a process's argument
    list can be read by anyone from /proc/PID/cmdline, from the execve on. So
    the password never enters an argument list: the tool is started traced
    (PTRACE_TRACEME), stops before its first instruction, and this process
    writes the password into the tool's environment area (readable by root
    only, /proc/PID/environ is 0400) and points argv[password_index] at it;
    then it lets the tool go. The tool then reads the password as its -p value
    and blanks that copy as it always does. Raises PasswordHandoverError when
    tracing is not permitted; it never falls back to the argument list."""
    secret = password.encode('utf-8', 'surrogateescape')
    if not secret or b'\0' in secret:
        raise PasswordHandoverError('the password is empty or holds a NUL character')
    if argv[password_index] != PASSWORD_PLACEHOLDER:
        raise PasswordHandoverError('no placeholder at the password argument')
    environment = dict(os.environ if env is None else env)
    environment[SECRET_VARIABLE] = 'x' * len(secret)
    ptrace = _libc_ptrace()

    def trace_me():
        if ptrace(_PTRACE_TRACEME, 0, None, None) != 0:
            raise OSError(ctypes.get_errno(), 'ptrace(PTRACE_TRACEME)')

    try:
        proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, env=environment, close_fds=True,
                                preexec_fn=trace_me)
    except subprocess.SubprocessError as e:
        raise PasswordHandoverError('cannot trace the tool to hand it the password: %s' % e)
    _pid, status = os.waitpid(proc.pid, 0)
    if not os.WIFSTOPPED(status):
        # Already gone (reaped here): nothing was handed over.
        proc.returncode = (-os.WTERMSIG(status) if os.WIFSIGNALED(status)
                           else os.WEXITSTATUS(status))
        proc.communicate()
        raise PasswordHandoverError('the tool ended before it could be handed the password')
    try:
        _hand_over(proc.pid, password_index, secret)
    except (OSError, ValueError, struct.error, PasswordHandoverError) as e:
        proc.kill()
        ptrace(_PTRACE_DETACH, proc.pid, None, None)
        proc.communicate()
        if isinstance(e, PasswordHandoverError):
            raise
        raise PasswordHandoverError('cannot write the password into the tool: %s' % e)
    if ptrace(_PTRACE_DETACH, proc.pid, None, None) != 0:
        proc.kill()
        proc.communicate()
        raise PasswordHandoverError('cannot let the tool go: errno %d' % ctypes.get_errno())
    out, err = proc.communicate()
    return (proc.returncode, out.decode('utf-8', 'replace'), err.decode('utf-8', 'replace'),
            proc.pid)
