# Readers of mail and ZIP files that Ruby programs use, run over a list of
# objects by one process:
#   ruby ruby_readers.rb READER LIST
# READER is mail (the mail gem: every part as its decoded and its body's
# decoded give it, the first converted from the part's charset to UTF-8),
# rubyzip (Zip::File, from the central directory) or rubyzip-stream
# (Zip::InputStream, local headers in file order); LIST has one
# "input<TAB>output folder" line per object. Every file the reader gets out
# of an input is written into its output folder, and the object's number is
# printed once it is done, so that the caller can go on behind an object
# this reader hangs or dies on.
require 'mail'
require 'zip'

$stdout.sync = true
Zip.warn_invalid_date = false
Zip.on_exists_proc = true

def write_all(output, datas)
  datas.each_with_index do |data, count|
    next if data.nil? || data.empty?
    File.binwrite(File.join(output, count.to_s), data)
  end
end

def mail_reader(input, output)
  message = Mail.new(File.binread(input))
  parts = message.multipart? ? message.all_parts.reject(&:multipart?) : [message]
  found = []
  parts.each do |part|
    # decoded converts a text part from its charset, as a program showing
    # it does; the body's decoded gives the bytes the encoding holds.
    [-> { part.decoded }, -> { part.body.decoded }].each do |read|
      begin
        found << read.call.b
      rescue StandardError
        next
      end
    end
  end
  write_all(output, found.uniq)
end

def rubyzip_file(input, output)
  found = []
  Zip::File.open(input) do |zip|
    zip.each do |entry|
      next unless entry.file?
      begin
        found << entry.get_input_stream.read
      rescue StandardError
        next
      end
    end
  end
  write_all(output, found)
end

def rubyzip_stream(input, output)
  found = []
  File.open(input, 'rb') do |file|
    stream = Zip::InputStream.new(file)
    while (entry = stream.get_next_entry)
      begin
        found << stream.read
      rescue StandardError
        break
      end
    end
  end
  write_all(output, found)
end

READERS = {
  'mail' => method(:mail_reader),
  'rubyzip' => method(:rubyzip_file),
  'rubyzip-stream' => method(:rubyzip_stream)
}.freeze

reader_name, list = ARGV
read = READERS[reader_name] or abort "ruby_readers.rb: no reader \"#{reader_name}\""
File.readlines(list, chomp: true).each_with_index do |line, number|
  input, output = line.split("\t")
  begin
    read.call(input, output)
  rescue StandardError, SystemStackError
    nil
  end
  puts number
end
