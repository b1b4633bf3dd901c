#!/usr/bin/perl
# Reads an NDX file with XBase::Index, as an independent reader.
#   ndx_walk.pl FILE walk        every (key, record) its walk lists, in order
#   ndx_walk.pl FILE eq KEY...   for each key (hex), the first entry its exact
#                                lookup lists: "hexkey record", or "none"
# Keys are printed as hex of their bytes (numbers as their value).
use strict;
use warnings;
use XBase::Index;

my ($file, $mode, @keys) = @ARGV;
my $index = XBase::Index->new($file) or die XBase::Index->errstr;

sub show {
  my ($key, $rec) = @_;
  my $text = $index->{'key_type'} ? $key : unpack('H*', $key);
  print "$text $rec\n";
}

if ($mode eq 'walk') {
  $index->prepare_select or die $index->errstr;
  while (my ($key, $rec) = $index->fetch) { show($key, $rec); }
} elsif ($mode eq 'eq') {
  for my $hex (@keys) {
    my $key = $index->{'key_type'} ? $hex : pack('H*', $hex);
    if ($index->prepare_select_eq($key)) {
      my ($k, $rec) = $index->fetch;
      if (defined $k) { show($k, $rec); } else { print "none\n"; }
    } else {
      print "none\n";
    }
  }
} else {
  die "mode: walk or eq\n";
}
