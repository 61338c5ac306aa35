# -*- coding: utf-8 -*-
# Copyright: Norvane ULVO team
# MIT License (see LICENSE in the repository)

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r'''
---
module: failover
short_description: Moves the storage accounts of a gateway into failover state or back
description:
  - Runs C(norvane-ulvo-failover) on a reverse-proxy node of a backup storage gateway.
  - In check mode it runs C(norvane-ulvo-accounts plan --json) instead and reports what a run
    would send, batch by batch, and what it would leave out; nothing is sent, locked or written.
  - A run whose selection holds only accounts that are already in the target state sends
    nothing and reports no change, where the tool itself would end with status 255.
  - The password never enters the argument list of any process. The tool is started traced,
    stopped before its first instruction, and the module writes the password into the tool's
    environment area (readable by root only) and points the tool's C(-p) argument at it; the
    argument list keeps a placeholder. This needs ptrace to be permitted to the module's user
    (root); the module fails rather than pass the password in an argument list.
version_added: 1.0.0
author:
  - Norvane ULVO team (@norvane)
extends_documentation_fragment:
  - norvane.ulvo.selection
options:
  direction:
    description: Move the accounts into failover state (C(failover)) or back out of it (C(failback)).
    type: str
    required: true
    choices: [failover, failback]
  batch_size:
    description: Accounts per request, 1 to 100.
    type: int
    default: 100
  storage_manager:
    description: The Storage Manager URI.
    type: str
    required: true
  user:
    description: The Storage Manager user name.
    type: str
    required: true
  password:
    description:
      - The Storage Manager password; keep it in Ansible Vault.
      - It appears in no argument list, log or result.
    type: str
    required: true
notes:
  - Exactly one of C(account), C(list_file) and C(upstream_uuid) is given.
  - The run's record is read from the node's run history when C(norvane-ulvo-accounts) has the
    C(history) command; otherwise C(run_id) is null and C(batches) is empty.
  - Supports check mode and diff mode.
seealso:
  - module: norvane.ulvo.accounts_info
  - module: norvane.ulvo.wait_for_state
'''

EXAMPLES = r'''
- name: Show what a failover of the upstream would send
  norvane.ulvo.failover:
    direction: failover
    upstream_uuid: 6f0e2c1a-7d3b-4b8e-9f1a-2c3d4e5f6a7b
    batch_size: 50
    storage_manager: https://sm.example.net
    user: operator
    password: "{{ vault_ulvo_password }}"
  check_mode: true
  diff: true

- name: Fail the upstream's accounts over
  norvane.ulvo.failover:
    direction: failover
    upstream_uuid: 6f0e2c1a-7d3b-4b8e-9f1a-2c3d4e5f6a7b
    storage_manager: https://sm.example.net
    user: operator
    password: "{{ vault_ulvo_password }}"
  register: ulvo_run

- name: Finish a run that failed, from the list of what it left
  norvane.ulvo.failover:
    direction: failover
    list_file: /var/tmp/norvane-ulvo-remaining.txt
    storage_manager: https://sm.example.net
    user: operator
    password: "{{ vault_ulvo_password }}"
'''

RETURN = r'''
rc:
  description: The tool's exit status (in check mode, the plan's, which a run would end with when not 0).
  returned: always
  type: int
  sample: 50
status_meaning:
  description: What the exit status means, from the tool's table of statuses (in check mode with
    C(rc) 0, that a run would send every batch of the plan).
  returned: always
  type: str
  sample: a Storage Manager request failed (no reply, an HTTP error, an unexpected reply)
stdout_lines:
  description: The lines the tool wrote on standard output.
  returned: when the tool ran
  type: list
  elements: str
  sample: ["Found 12 accounts from upstream: 6f0e2c1a-7d3b-4b8e-9f1a-2c3d4e5f6a7b"]
message:
  description: The tool's message on standard error (masked by the tool), or its success line.
  returned: always
  type: str
  sample: Operation completed successfully
stderr:
  description: The tool's whole standard error.
  returned: when the tool ran
  type: str
run_id:
  description: The run's id in the node's run history, or null when there is no history.
  returned: when the tool ran
  type: str
  sample: 20261216T203015.123Z-4242
run:
  description: The run's record from C(norvane-ulvo-accounts history --json).
  returned: when the tool ran and the history has the run
  type: dict
batches:
  description:
    - In check mode, the batches a run would send (C(number), C(of), C(accounts)).
    - Otherwise the run's batches from the history (C(batch), C(of), C(outcome), C(code),
      C(message), C(accounts)).
  returned: always
  type: list
  elements: dict
totals:
  description:
    - C(sent) accounts in batches that went out, and the number of batches by outcome
      (C(accepted), C(refused), C(unknown), C(not_sent), C(never_sent)).
    - In check mode, C(sent) is what would be sent and C(accepted) counts the batches.
  returned: always
  type: dict
  sample: {"sent": 10, "accepted": 1, "refused": 1, "unknown": 0, "not_sent": 0, "never_sent": 1}
remaining:
  description: The list file of C(norvane-ulvo-accounts history remaining) for a failed run.
  returned: when the run failed and the history has it
  type: str
remaining_accounts:
  description: The account names of C(remaining).
  returned: when the run failed and the history has it
  type: list
  elements: str
plan:
  description: The plan (C(lock), C(batches), C(left_out), C(summary)) of C(norvane-ulvo-accounts plan --json).
  returned: always
  type: dict
'''

import datetime

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.norvane.ulvo.plugins.module_utils.ulvo import (
    PASSWORD_PLACEHOLDER,
    PasswordHandoverError,
    TOOL,
    batch_totals,
    SELECTION,
    SELECTION_SPEC,
    first_line,
    history_remaining,
    history_run_of_pid,
    history_show,
    nothing_to_do,
    plan,
    plan_diff,
    program,
    remaining_accounts,
    run_with_password,
    selection_args,
    status_meaning,
)

SUCCESS_LINE = 'Operation completed successfully'
PLAN_SENDS_ALL = 'a run would send every batch of the plan'


def planned_totals(planned):
    accounts = sum(len(b.get('accounts', [])) for b in planned['batches'])
    return {'sent': accounts, 'accepted': len(planned['batches']), 'refused': 0, 'unknown': 0,
            'not_sent': 0, 'never_sent': 0}


def tool_argv(module, params):
    argv = [program(module, TOOL), '-s', params['storage_manager'], '-u', params['user'],
            '-p', PASSWORD_PLACEHOLDER]
    password_index = len(argv) - 1
    argv += ['--' + params['direction']] + selection_args(params)
    argv += ['--batch-size', str(params['batch_size'])]
    return argv, password_index


def run_tool(module, params, result):
    argv, password_index = tool_argv(module, params)
    started = datetime.datetime.utcnow().strftime('%Y-%m-%dT%H:%M:%S')
    try:
        rc, out, err, pid = run_with_password(argv, password_index, params['password'])
    except PasswordHandoverError as e:
        module.fail_json(msg='the password cannot be handed to %s: %s' % (TOOL, e), **result)
    result.update(rc=rc, status_meaning=status_meaning(rc), stdout_lines=out.splitlines(),
                  stderr=err, run_id=None, batches=[])
    result['message'] = first_line(err) if rc != 0 else SUCCESS_LINE
    run = history_run_of_pid(module, pid, not_before=started)
    if run is not None:
        result['run_id'] = run.get('run')
        shown, batches = history_show(module, result['run_id'])
        result['run'] = shown or run
        result['batches'] = batches
    if result['batches']:
        result['totals'] = batch_totals(result['batches'])
    elif rc == 0:
        result['totals'] = planned_totals(result['plan'])
    else:
        result['totals'] = None
    result['changed'] = rc == 0 or bool(result['totals'] and result['totals']['accepted'])
    if rc != 0 and result['run_id']:
        remaining = history_remaining(module, result['run_id'])
        if remaining is not None:
            result['remaining'] = remaining
            result['remaining_accounts'] = remaining_accounts(remaining)


def main():
    module = AnsibleModule(
        argument_spec=dict(
            SELECTION_SPEC,
            direction=dict(type='str', required=True, choices=['failover', 'failback']),
            batch_size=dict(type='int', default=100),
            storage_manager=dict(type='str', required=True),
            user=dict(type='str', required=True),
            password=dict(type='str', required=True, no_log=True),
        ),
        mutually_exclusive=[SELECTION],
        required_one_of=[SELECTION],
        supports_check_mode=True,
    )
    params = module.params
    if not 1 <= params['batch_size'] <= 100:
        module.fail_json(msg='batch_size must be from 1 to 100, not %d' % params['batch_size'])
    direction = params['direction']

    planned = plan(module, direction, params)
    result = dict(changed=False, plan=planned, diff=plan_diff(planned, direction))
    if nothing_to_do(planned, direction, params):
        done = 'every account is already %s failover state' % (
            'in' if direction == 'failover' else 'out of')
        result.update(rc=0, status_meaning=done, batches=[], totals=planned_totals(planned),
                      message=done)
        module.exit_json(**result)
    if module.check_mode:
        meaning = status_meaning(planned['rc']) if planned['rc'] else PLAN_SENDS_ALL
        result.update(rc=planned['rc'], status_meaning=meaning, batches=planned['batches'],
                      totals=planned_totals(planned),
                      changed=bool(planned['batches']))
        if planned['rc'] != 0:
            result['message'] = planned['message']
            module.fail_json(msg=planned['message'] or 'the plan failed', **result)
        result['message'] = 'would send %d accounts in %d batches' % (
            result['totals']['sent'], len(planned['batches']))
        module.exit_json(**result)

    run_tool(module, params, result)
    if result['rc'] != 0:
        module.fail_json(msg='%s ended with status %d (%s): %s' % (
            TOOL, result['rc'], result['status_meaning'], result['message']), **result)
    module.exit_json(**result)


if __name__ == '__main__':
    main()
