Hello $(SENDER)
<FOR PARTS/PART>name=$(PART) status=$(PART/STATUS)
</FOR>
