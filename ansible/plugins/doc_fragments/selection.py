# -*- coding: utf-8 -*-
# Copyright: Norvane ULVO team
# MIT License (see LICENSE in the repository)

from __future__ import absolute_import, division, print_function

__metaclass__ = type


class ModuleDocFragment(object):
    # The accounts a module works on, chosen as the tool chooses them.
    DOCUMENTATION = r'''
options:
  account:
    description: One account.
    type: str
  list_file:
    description: A file on the node of account names, one per line; C(#) starts a comment line.
    type: path
  upstream_uuid:
    description: Every account of that upstream.
    type: str
'''
