# -*- coding: utf-8 -*-
# Copyright: Norvane ULVO team
# MIT License (see LICENSE in the repository)

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r'''
---
module: accounts_info
short_description: What norvane-ulvo-accounts tells of a gateway node's accounts and runs
description:
  - Runs the read-only C(norvane-ulvo-accounts) on a reverse-proxy node and returns what it says
    as data - the plan of a run, the accounts' state, the upstreams, or the run history.
  - It writes nothing, takes no lock and needs no credentials.
version_added: 1.0.0
author:
  - Norvane ULVO team (@norvane)
extends_documentation_fragment:
  - norvane.ulvo.selection
options:
  query:
    description:
      - C(plan) - what a run with C(direction), the selection and C(batch_size) would send.
      - C(status) - each selected account's state.
      - C(upstreams) - the upstreams the node knows.
      - C(history) - the runs of the node's history, newest first; with C(run), that run's batches
        and the list of what it left (C(history remaining)).
    type: str
    required: true
    choices: [plan, status, upstreams, history]
  direction:
    description: The direction of the planned run (C(query=plan) only).
    type: str
    choices: [failover, failback]
  batch_size:
    description: Accounts per batch of the planned run, 1 to 100.
    type: int
    default: 100
  run:
    description: A run id of the history (C(query=history) only).
    type: str
  limit:
    description: At most this many runs (C(query=history) without C(run)).
    type: int
notes:
  - C(query=plan) and C(query=status) take exactly one of C(account), C(list_file) and
    C(upstream_uuid).
  - Supports check mode; it changes nothing in either mode.
seealso:
  - module: norvane.ulvo.failover
  - module: norvane.ulvo.wait_for_state
'''

EXAMPLES = r'''
- name: The plan of a failover of one upstream
  norvane.ulvo.accounts_info:
    query: plan
    direction: failover
    upstream_uuid: 6f0e2c1a-7d3b-4b8e-9f1a-2c3d4e5f6a7b
  register: ulvo_plan

- name: The last five runs
  norvane.ulvo.accounts_info:
    query: history
    limit: 5
  register: ulvo_history

- name: What one run left undone
  norvane.ulvo.accounts_info:
    query: history
    run: "{{ ulvo_history.runs[0].run }}"
  register: ulvo_run
'''

RETURN = r'''
rc:
  description: The exit status of C(norvane-ulvo-accounts).
  returned: always
  type: int
lock:
  description: Whether a run holds the instance lock (C(path), C(held), C(pid)).
  returned: when the program reports it
  type: dict
batches:
  description: The planned batches (C(number), C(of), C(accounts)), or the batches of C(run).
  returned: for plan, and history with run
  type: list
  elements: dict
left_out:
  description: The accounts a run would leave out, with the reason (C(account), C(reason)).
  returned: for plan
  type: list
  elements: dict
accounts:
  description: Each account's state (C(account), C(in_failover), C(home_upstream) or C(error)).
  returned: for status
  type: list
  elements: dict
summary:
  description: The summary line of plan, status or upstreams.
  returned: for plan, status and upstreams
  type: dict
upstreams:
  description: The upstreams of C(norvane-ulvo-accounts upstreams --json), each with its counts of accounts.
  returned: for upstreams
  type: list
  elements: dict
runs:
  description: The runs of the history, newest first.
  returned: for history without run
  type: list
  elements: dict
run:
  description: The record of C(run).
  returned: for history with run
  type: dict
remaining:
  description: The list file for C(--in) that finishes what C(run) did not.
  returned: for history with run
  type: str
remaining_accounts:
  description: The account names of C(remaining).
  returned: for history with run
  type: list
  elements: str
'''

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.norvane.ulvo.plugins.module_utils.ulvo import (
    SELECTION,
    SELECTION_SPEC,
    first_line,
    history_remaining,
    json_lines,
    plan,
    remaining_accounts,
    run_companion,
    selection_args,
)


def fail_on(module, rc, err, result):
    if rc != 0:
        module.fail_json(msg=first_line(err) or 'norvane-ulvo-accounts ended with status %d' % rc,
                         **result)


def query_plan(module, params, result):
    if not params['direction']:
        module.fail_json(msg='query=plan needs direction')
    planned = plan(module, params['direction'], params)
    result.update(rc=planned['rc'], lock=planned['lock'], batches=planned['batches'],
                  left_out=planned['left_out'], summary=planned['summary'])
    fail_on(module, planned['rc'], planned['message'] or '', result)


def query_status(module, params, result):
    rc, out, err = run_companion(module, ['status'] + selection_args(params) + ['--json'])
    result.update(rc=rc, accounts=[])
    for record in json_lines(out):
        kind = record.pop('type', None)
        if kind == 'account':
            result['accounts'].append(record)
        elif kind in ('lock', 'summary'):
            result[kind] = record
    fail_on(module, rc, err, result)


def query_upstreams(module, result):
    rc, out, err = run_companion(module, ['upstreams', '--json'])
    result.update(rc=rc, upstreams=[])
    for record in json_lines(out):
        if record.pop('type', 'upstream') == 'summary':
            result['summary'] = record
        else:
            result['upstreams'].append(record)
    fail_on(module, rc, err, result)


def query_history(module, params, result):
    if not params['run']:
        args = ['history', '--json']
        if params['limit']:
            args += ['--limit', str(params['limit'])]
        rc, out, err = run_companion(module, args)
        result.update(rc=rc, runs=json_lines(out))
        fail_on(module, rc, err, result)
        return
    rc, out, err = run_companion(module, ['history', 'show', params['run'], '--json'])
    records = json_lines(out)
    result.update(rc=rc, run=records[0] if records else None,
                  batches=[r for r in records[1:] if 'batch' in r])
    fail_on(module, rc, err, result)
    remaining = history_remaining(module, params['run'])
    result.update(remaining=remaining, remaining_accounts=remaining_accounts(remaining))


def main():
    module = AnsibleModule(
        argument_spec=dict(
            SELECTION_SPEC,
            query=dict(type='str', required=True,
                       choices=['plan', 'status', 'upstreams', 'history']),
            direction=dict(type='str', choices=['failover', 'failback']),
            batch_size=dict(type='int', default=100),
            run=dict(type='str'),
            limit=dict(type='int'),
        ),
        mutually_exclusive=[SELECTION],
        required_if=[
            ('query', 'plan', SELECTION, True),
            ('query', 'status', SELECTION, True),
        ],
        supports_check_mode=True,
    )
    params = module.params
    result = dict(changed=False)
    query = params['query']
    if query == 'plan':
        query_plan(module, params, result)
    elif query == 'status':
        query_status(module, params, result)
    elif query == 'upstreams':
        query_upstreams(module, result)
    else:
        query_history(module, params, result)
    module.exit_json(**result)


if __name__ == '__main__':
    main()
