#!/usr/bin/perl
# The repair as a user would write it in plain Perl, the peer that keytrim
# is measured against: slurp the file, find the marker, tr the whitespace
# out of the value but its last byte, seek, print, truncate.
use strict;
use warnings;

my $path = shift or die "usage: $0 FILE\n";
open(my $fh, '+<:raw', $path) or die "$path: $!\n";
my $text = do { local $/; <$fh> };
defined $text or die "$path: $!\n";

my $at = index($text, 'SPKAC =');
if ($at >= 0) {
    $at += 8;
    $at = length $text if $at > length $text;
} else {
    $at = index($text, 'SPKAC=');
    if ($at < 0) { print "invalid SPKAC string... ABORT\n"; exit 255; }
    $at += 6;
}
my $value = substr($text, $at);
if (length $value > 1) {
    my $last = chop $value;
    $value =~ tr/ \t\n\x0b\f\r//d;
    $value .= $last;
}
seek($fh, $at, 0) or die "$path: $!\n";
print $fh $value or die "$path: $!\n";
truncate($fh, $at + length $value) or die "$path: $!\n";
close $fh or die "$path: $!\n";
