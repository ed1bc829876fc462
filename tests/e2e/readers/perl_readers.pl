#!/usr/bin/perl
# Readers of mail and ZIP files that Perl programs use, run over a list of
# objects by one process:
#   perl perl_readers.pl READER LIST
# READER is mime-parser (MIME::Parser as it comes), mime-parser-uu (with
# extract_uuencode, which decodes uuencode and BinHex found in text parts),
# email-mime (Email::MIME: every leaf part's body, and its text as body_str
# gives it from the part's charset, in UTF-8) or archive-zip (Archive::Zip);
# LIST has one "input<TAB>output folder" line per object. Every file the
# reader gets out of an input is written into its output folder, and the
# object's number is printed once it is done, so that the caller can go on
# behind an object this reader hangs or dies on.
use strict;
use warnings;
use Archive::Zip qw(:ERROR_CODES);
use Email::MIME;
use Encode qw(encode_utf8);
use MIME::Parser;

my ($reader_name, $list) = @ARGV;
$| = 1;
Archive::Zip::setErrorHandler(sub { });

sub mime_parser {
    my ($uu) = @_;
    return sub {
        my ($input, $output) = @_;
        my $parser = MIME::Parser->new;
        $parser->output_under($output);
        $parser->extract_uuencode($uu);
        $parser->ignore_errors(1);
        $parser->parse_open($input);
    };
}

sub write_all {
    my ($output, @datas) = @_;
    my $count = 0;
    for my $data (@datas) {
        next unless defined $data && length $data;
        open(my $out, '>:raw', "$output/" . $count++) or next;
        print $out $data;
        close $out;
    }
}

sub email_mime {
    my ($input, $output) = @_;
    open(my $in, '<:raw', $input) or return;
    my $text = do { local $/; <$in> };
    close $in;
    my @found;
    Email::MIME->new($text)->walk_parts(sub {
        my ($part) = @_;
        return if $part->subparts;
        push @found, eval { $part->body };
        push @found, eval { encode_utf8($part->body_str) };
    });
    write_all($output, @found);
}

sub archive_zip {
    my ($input, $output) = @_;
    my $zip = Archive::Zip->new;
    return unless $zip->read($input) == AZ_OK;
    my @found;
    for my $member ($zip->members) {
        next if $member->isDirectory;
        my ($data, $status) = $member->contents;
        push @found, $data;
    }
    write_all($output, @found);
}

my %readers = (
    'mime-parser' => mime_parser(0),
    'mime-parser-uu' => mime_parser(1),
    'email-mime' => \&email_mime,
    'archive-zip' => \&archive_zip,
);
my $read = $readers{$reader_name} or die "perl_readers.pl: no reader \"$reader_name\"\n";
open(my $items, '<', $list) or die "perl_readers.pl: $list: $!\n";
my $number = 0;
while (my $line = <$items>) {
    chomp $line;
    my ($input, $output) = split /\t/, $line;
    eval { $read->($input, $output); 1 };
    print $number++, "\n";
}
