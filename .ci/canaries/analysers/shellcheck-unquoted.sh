#!/usr/bin/env bash
# canary: expands a variable unquoted, so a name with a blank splits in two
dir=$1
ls $dir
